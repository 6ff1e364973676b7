// The page side of the bridge: the script every view injects at document start. It speaks the
// protocol framework/dispatcher.hpp reads (messages in, reply envelopes and events out).
#pragma once

#include <string>

#include "framework/invoke.hpp"

namespace fw {

// The page bridge injected at document start into every frame of the app's own origin.
const char* bridge_script();

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& event, const Json& payload);

}  // namespace fw
