// Retiring the install of the same product under an earlier name.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tolvik {

// What retiring an earlier identity does beyond its files and autostart entries; tests stand
// in for it.
struct RenameActions {
  // The exit code (none when a signal ended it), or why it did not start.
  using Ran = plat::Result<std::optional<int>>;
  // Ends every process of this user (this one never) running the executable, and waits.
  std::function<void(const std::filesystem::path& executable)> end_processes_running;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs the argument vector (never through a shell) and waits for it.
  std::function<Ran(const std::vector<std::string>& argv)> run_and_wait;
  std::function<std::chrono::steady_clock::time_point()> now;
};
RenameActions system_rename_actions();

// Retires the install of the same product under an earlier name (old_name, old executable
// stem): ends the old copy, keeps its autostart on/off state for app_name, runs its
// uninstaller and removes its autostart entry. The messages it produced, in order; none when
// nothing of the old install is left.
std::vector<std::string> retire_previous_identity(const std::string& old_name, const std::string& old_stem,
                                                  const std::string& app_name, const RenameActions& actions);

}  // namespace tolvik
