// The bodies of the shell's page commands, callable apart from the dispatcher. Each returns the
// reply value or the error text the page shows.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"

namespace tolvik {

struct CommandResult {
  nlohmann::ordered_json value;  // the reply when error is none
  std::optional<std::string> error;
  static CommandResult ok(nlohmann::ordered_json v = nullptr) { return {std::move(v), std::nullopt}; }
  static CommandResult fail(std::string text) { return {nullptr, std::move(text)}; }
};

// "https://" + the app's web host (the maker's own site for an app id not in the table).
std::string product_site_url(const std::string& app_id);
// The ShellInfo record, built fresh, keys in their fixed order.
nlohmann::ordered_json build_shell_info(fw::AppHandle& app);

CommandResult track_command(const std::string& event, const std::optional<nlohmann::json>& props);
CommandResult get_setting_command(fw::AppHandle& app, const std::string& key);
CommandResult web_analytics_command(fw::AppHandle& app);

CommandResult accept_consent(fw::AppHandle& app, bool autostart, const std::optional<std::string>& consent_text,
                             const std::optional<std::string>& locale);
CommandResult decline_consent(fw::AppHandle& app);
CommandResult revoke_consent(fw::AppHandle& app);

CommandResult set_setting_command(fw::AppHandle& app, const std::string& key, const nlohmann::json& value);
CommandResult set_language_command(fw::AppHandle& app, const std::string& lang);

// Only a link that fw::is_openable_link accepts is handed to the opener.
CommandResult open_url_command(fw::AppHandle& app, const std::string& url);
CommandResult open_installed_apps_command(fw::AppHandle& app);
CommandResult uninstall_command(fw::AppHandle& app);
CommandResult quit_command(fw::AppHandle& app);

}  // namespace tolvik
