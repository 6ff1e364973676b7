// One request to one update server through the framework's update helper, with the settings
// the updater gives it: feed address, key, update id header, time-out, installer arguments,
// version comparator and the installer hand-off hook.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "framework/app_handle.hpp"
#include "shell/update_state.hpp"
#include "shell/updater/release_check.hpp"

namespace tolvik {

// "https://" + a host[:port] build setting.
std::string update_base(std::string_view host);

// What every request of a round shares.
struct CheckSettings {
  fw::update::UpdaterSettings updater;
  fw::update::UpdateTarget target;
  std::string app_id;
  ReleaseChannel channel = ReleaseChannel::Stable;
  std::string update_id;
  std::chrono::seconds timeout{30};
  std::function<void()> before_exit;
};
CheckSettings check_settings(fw::AppHandle& app, ReleaseChannel channel);

ServerAnswer check_server(const CheckSettings& settings, const std::string& base, const std::string& pubkey);

// A round over the environment endpoint and the two built-in servers with the built-in keys.
CheckOutcome check_servers(fw::AppHandle& app, ReleaseChannel channel);

}  // namespace tolvik
