// What the shell uses of the updater. Callers reach the updater through these operations only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/app_handle.hpp"
#include "platform/machine_id.hpp"
#include "shell/update_state.hpp"  // ReleaseChannel, State, Pending, load_update_state, save_update_state

namespace tolvik {

// 16 lower-case hexadecimal digits identifying this PC to the update servers: FNV-1a of
// "tolvik-update:" and the machine id, which is the system's (machine_id_file); without one, the
// id in the maker's shared folder.
std::string update_id(const std::filesystem::path& machine_id_file = plat::kMachineIdPath);

// Body of the thread tolvik-updater.
void run_updater(fw::AppHandle& app, ReleaseChannel channel);

}  // namespace tolvik
