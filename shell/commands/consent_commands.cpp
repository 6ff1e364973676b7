#include <mutex>

#include <fmt/format.h>

#include "shell/autostart.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/i18n/locale.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/file_ops.hpp"
#include "shell/storage/settings_store.hpp"

namespace tolvik {
namespace {

// A double click on Accept, or an accept racing a revoke, must not interleave the slot and the
// files (both write through the same temporary file).
std::mutex g_consent_commands;

bool blank(const std::string& text) {
  for (unsigned char c : text)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

nlohmann::json seconds_on_screen() {
  auto secs = seconds_since_consent_shown();
  return secs ? nlohmann::json(*secs) : nlohmann::json(nullptr);
}

}  // namespace

CommandResult accept_consent(fw::AppHandle& app, bool autostart, const std::optional<std::string>& consent_text,
                             const std::optional<std::string>& locale) {
  Shell& shell = get_shell(app);
  {
    std::lock_guard serial(g_consent_commands);
    // A settings file that cannot be saved now would lose the choice: say so before anything of
    // it takes effect.
    std::optional<std::string> text;
    if (consent_text && !blank(*consent_text)) {
      text = *consent_text;
      if (auto error = settings_set(*shell.settings, kConsentTextSettingKey, *text)) return CommandResult::fail(*error);
    }
    std::string consent_locale = locale && normalize_locale(*locale) ? *locale : current_language();
    if (auto error = settings_set(*shell.settings, "shell.consentLocale", consent_locale))
      return CommandResult::fail(*error);

    nlohmann::json previous_version = nullptr;
    bool keep_autostart = false;
    if (auto before = stored_consent(*shell.consent); before && before->version != kCurrentConsentVersion) {
      previous_version = before->version;
      auto wish = settings_get(*shell.settings, kAutostartWantedKey);
      keep_autostart = wish && wish->is_boolean();
    }

    const std::uint64_t now = now_unix_secs();
    ConsentRecord record{kCurrentConsentVersion, now, text, consent_locale};
    auto before = shell.consent->stored();
    shell.consent->set(record);
    auto error = write_consent_file(shell.consent->path(), record);
    if (!error) error = write_consent_file(sibling_path(shell.consent->path(), ".bak.json"), record);
    if (error) log_line(fmt::format("consent: couldn't save ({}); valid for this run", *error));
    auto setting_error =
        settings_set(*shell.settings, kConsentSettingKey, {{"version", kCurrentConsentVersion}, {"acceptedAt", now}});
    if (error && setting_error) {
      // Neither copy reached the disk: the next start would ask again, so this one has not agreed.
      shell.consent->set(before);
      return CommandResult::fail(*setting_error);
    }

    track_event("consent_accepted", {{"autostart", autostart},
                                     {"seconds_on_screen", seconds_on_screen()},
                                     {"previous_version", previous_version},
                                     {"$set", {{"consented", true}}}});
    if (keep_autostart) reconcile_autostart(app);
    else (void)apply_autostart(app, autostart, "consent");
  }
  start_sharing(shell.sharing, app);
  workink::send_consent_wake();
  if (shell.on_refresh) shell.on_refresh(app, true);
  app.emit("tolvik://consent", true);
  return CommandResult::ok(build_shell_info(app));
}

CommandResult decline_consent(fw::AppHandle& app) {
  track_event("consent_declined", {{"seconds_on_screen", seconds_on_screen()}});
  app.exit(0);
  return CommandResult::ok();
}

CommandResult revoke_consent(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  stop_sharing(shell.sharing);
  std::optional<std::string> error;
  {
    std::lock_guard serial(g_consent_commands);
    // Every copy goes, backups included, so no later start can bring the consent back.
    error = revoke_stored_consent(*shell.consent, *shell.settings);
  }
  if (error) {
    // A copy is left that the next start would load: the consent still holds, now as then.
    log_line(fmt::format("consent: couldn't revoke ({}); still in force", *error));
    if (current_consent(*shell.consent)) start_sharing(shell.sharing, app);
    return CommandResult::fail(fmt::format("couldn't revoke the consent ({}); it is still in force", *error));
  }
  track_event("consent_revoked", {{"$set", {{"consented", false}}}});
  (void)apply_autostart(app, false, "revoke");
  if (shell.on_refresh) shell.on_refresh(app, false);
  app.emit("tolvik://consent", false);
  return CommandResult::ok();
}

}  // namespace tolvik
