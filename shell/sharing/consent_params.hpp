// What the consent post sends, and the setting "shell.consentRecorded" that keeps one post per
// device and SDK key.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/storage/consent.hpp"
#include "shell/storage/settings_store.hpp"

namespace tolvik {

struct ConsentParams {
  std::string text;
  nlohmann::ordered_json metadata;  // app, appVersion, consentVersion, locale
};

// Text: the stored record's, else "shell.consentText", else the built-in sentence; locale: the
// record's, else "shell.consentLocale", else "en".
ConsentParams sdk_consent_params(ConsentStore& consent, SettingsStore& settings, const std::string& app_id,
                                 const std::string& app_name, const std::string& app_version);

bool consent_already_recorded(SettingsStore& settings, const std::string& device_id);
void store_consent_recorded(SettingsStore& settings, const std::string& device_id);

}  // namespace tolvik
