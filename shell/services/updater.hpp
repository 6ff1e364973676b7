// What the shell uses of the updater. Callers reach the updater through these operations only.
#pragma once

#include <cstdint>
#include <string>

#include "framework/app_handle.hpp"
#include "shell/update_state.hpp"  // ReleaseChannel, State, Pending, load_update_state, save_update_state

namespace tolvik {

// 16 lower-case hexadecimal digits identifying this PC to the update servers.
std::string update_id();

// Body of the thread tolvik-updater.
void run_updater(fw::AppHandle& app, ReleaseChannel channel);

}  // namespace tolvik
