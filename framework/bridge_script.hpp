// The page side of the bridge: the script every view injects at document start. It speaks the
// protocol framework/dispatcher.hpp reads (messages in, reply envelopes and events out).
#pragma once

namespace fw {

// The page bridge injected at document start into every frame of the app's own origin.
const char* bridge_script();

}  // namespace fw
