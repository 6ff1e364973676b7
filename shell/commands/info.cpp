/*
 * Builds the JSON record that describes the running shell to its page: identity, consent,
 * autostart, sharing SDK, links and languages. Each call reads the live shell state again, so a
 * command that has just changed something, as set_language_command does, replies with current
 * values by calling it afterwards. The terms and privacy links combine a host looked up in a
 * build-time table with the current language's URL prefix.
 */
#include <string_view>

#include "config/build_settings.hpp"
#include "shell/autostart.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/i18n/locale.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/services/sharing.hpp"
#include "shell/shell.hpp"
#include "shell/storage/consent.hpp"

namespace tolvik {

std::string product_site_url(const std::string& app_id) {
  // "id=host,id=host"; an app id that is not listed gets the maker's own site.
  std::string_view table = config::build_settings().product_sites;
  while (!table.empty()) {
    auto comma = table.find(',');
    std::string_view pair = table.substr(0, comma);
    // The last pair has no comma after it, so the table becomes empty and the loop ends. "a=x,b=y"
    // gives "a=x" first and leaves "b=y".
    table = comma == std::string_view::npos ? std::string_view() : table.substr(comma + 1);
    auto eq = pair.find('=');
    // A pair without "=" is skipped, and the whole id must match; of duplicate ids the first wins.
    if (eq != std::string_view::npos && pair.substr(0, eq) == app_id)
      return "https://" + std::string(pair.substr(eq + 1));
  }
  return "https://" + std::string(config::build_settings().maker_domain);
}

nlohmann::ordered_json build_shell_info(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  const std::string lang = current_language();
  const std::string base = product_site_url(shell.app_id) + locale_url_prefix(lang);
  const auto system = system_languages();
  const auto consent = current_consent(*shell.consent);
  const AutostartState autostart = read_autostart_state(shell.package_name);
  const SdkInfo sdk = sdk_info(shell.sharing);
  const auto language_setting = settings_get_string(*shell.settings, "shell.language");

  nlohmann::ordered_json info;
  info["appId"] = shell.app_id;
  info["appName"] = shell.app_name;
  info["version"] = app.context().version;
  info["consentVersion"] = kCurrentConsentVersion;
  if (consent) {
    nlohmann::ordered_json c;
    c["version"] = consent->version;
    c["acceptedAt"] = consent->accepted_at;
    info["consent"] = c;
  } else {
    info["consent"] = nullptr;
  }
  info["autostart"] = autostart == AutostartState::On;
  // The boolean above is true for On alone; this text keeps the other states apart.
  info["autostartState"] = autostart_state_text(autostart);
  info["sdk"] = to_json(sdk);
  info["termsUrl"] = base + "/terms/";
  info["privacyUrl"] = base + "/privacy/";
  info["locale"] = lang;
  // Empty both when nothing is stored and when the system default was chosen, which is stored as
  // "".
  info["languageSetting"] = language_setting.value_or("");
  info["systemLocale"] = first_supported_language(system);
  info["systemLanguages"] = system;
  info["rtl"] = lang == "ar";
  info["locales"] = supported_locales();
  return info;
}

}  // namespace tolvik
