#include "shell/sharing/consent_params.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "sdk/consent.hpp"
#include "shell/sharing/sharing_status.hpp"

namespace tolvik {

namespace {
constexpr const char* kRecordedKey = "shell.consentRecorded";
constexpr std::uint64_t kConsentVersion = 2;
}  // namespace

ConsentParams sdk_consent_params(ConsentStore& consent, SettingsStore& settings, const std::string& app_id,
                                 const std::string& app_name, const std::string& app_version) {
  const auto record = stored_consent(consent);
  ConsentParams params;
  if (record && record->text && !plat::is_blank(*record->text)) {
    params.text = *record->text;
  } else if (auto text = settings_get(settings, "shell.consentText");
             text && text->is_string() && !plat::is_blank(text->get<std::string>())) {
    params.text = text->get<std::string>();
  } else {
    params.text = fmt::format(
        "{} is free. In return, while it runs it shares a small part of your unused internet connection with Tolvik. "
        "It never reads your files, passwords or what you do online. Uninstall {} to stop sharing.",
        app_name, app_name);
  }
  std::string locale = "en";
  if (record && record->locale) {
    locale = *record->locale;
  } else if (auto stored = settings_get(settings, "shell.consentLocale"); stored && stored->is_string()) {
    locale = stored->get<std::string>();
  }
  params.metadata["app"] = app_id;
  params.metadata["appVersion"] = app_version;
  params.metadata["consentVersion"] = kConsentVersion;
  params.metadata["locale"] = locale;
  return params;
}

bool consent_already_recorded(SettingsStore& settings, const std::string& device_id) {
  auto stored = settings_get(settings, kRecordedKey);
  if (!stored) return false;
  auto expected = nlohmann::json::parse(sdk::consent_recorded_value(device_id, sdk_key().value_or("")).dump());
  return sdk::json_equal_strict(*stored, expected);
}

void store_consent_recorded(SettingsStore& settings, const std::string& device_id) {
  settings_set(settings, kRecordedKey,
               nlohmann::json::parse(sdk::consent_recorded_value(device_id, sdk_key().value_or("")).dump()));
}

}  // namespace tolvik
