// The set-up step that chooses the release channel, settles an install left in flight by the
// previous run, and starts the updater thread unless the updater is switched off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "shell/services/updater.hpp"

namespace tolvik {

// Staging when the variable, trimmed, says "staging" (ASCII case ignored); otherwise when the
// registry value does; otherwise stable.
ReleaseChannel choose_channel(const std::optional<std::string>& env_value,
                              const std::optional<std::string>& registry_value);

struct Settlement {
  State state;
  std::vector<std::string> log_lines;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;  // properties in their builders' order
  bool installed = false;  // the pending install took: clean up and wake the sender
};

// Settles state's pending install at now. An install counts as settled once the running
// version is its target, the installer relaunched us (--updated), or 180 s have passed.
Settlement settle_pending(State state, ReleaseChannel channel, std::uint64_t now, const std::string& running_version,
                          bool updated);

// Removes the folders "<package>-...-updater-..." the installer download left in temp; only
// real folders of this user, never through a symlink. Returns how many were removed.
int remove_updater_folders(const std::filesystem::path& temp, const std::string& package_name);

// The whole step of set-up.
void run_update_switch(fw::AppHandle& app, const std::filesystem::path& data_folder, const std::string& version,
                       const std::string& package_name, const std::vector<std::string>& args);

}  // namespace tolvik
