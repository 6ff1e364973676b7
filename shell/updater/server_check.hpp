// One request to one update server through the framework's update helper, with the settings
// the updater gives it: feed address, key, update id header, time-out, installer arguments,
// version comparator and the installer hand-off hook.
#pragma once

#include <string>

#include "framework/app_handle.hpp"
#include "shell/update_state.hpp"
#include "shell/updater/release_check.hpp"

namespace tolvik {

// "https://" + a host[:port] build setting.
std::string update_base(std::string_view host);

ServerAnswer check_server(fw::AppHandle& app, ReleaseChannel channel, const std::string& base,
                          const std::string& pubkey);

// A round over the environment endpoint and the two built-in servers with the built-in keys.
CheckOutcome check_servers(fw::AppHandle& app, ReleaseChannel channel);

}  // namespace tolvik
