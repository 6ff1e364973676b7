/*
 * Withdraws the restart registration, then starts a hidden copy that is given this process's id.
 */
#include "shell/relaunch.hpp"

#include <unistd.h>

#include <cstdint>

#include "platform/process.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/services/sharing.hpp"

namespace tolvik {

void relaunch_hidden() {
  if (plat::current_executable().empty()) return;
  unregister_restart();
  (void)start_hidden_copy(static_cast<std::uint32_t>(::getpid()));
}

}  // namespace tolvik
