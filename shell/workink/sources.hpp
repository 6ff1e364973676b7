// Where the set-up's confirmation worker gets the facts its job is decided from and how it
// registers its system-event listener. The statistics client owns the installer name, its
// campaign parse and the statistics state; the system events own the listener list.
#pragma once

#include <functional>
#include <string>

#include "shell/workink/worker.hpp"

namespace tolvik::workink {

struct ConfirmationSources {
  std::function<JobFacts()> facts;
  std::function<void()> register_listener;
};

ConfirmationSources confirmation_sources(const std::string& identifier);

}  // namespace tolvik::workink
