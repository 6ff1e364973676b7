/*
 * Changes settings on behalf of the page. Both commands write to the settings store first and stop
 * with the error if that fails, so telemetry and page events report only stored changes. General
 * keys go through set_setting_command, while the interface language has its own command because
 * the tray, tooltip, sharing detail and telemetry property must follow it.
 */
#include <mutex>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/i18n/locale.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/storage/settings_store.hpp"
#include "shell/tray/tray.hpp"

namespace tolvik {
namespace {

// Two language changes at once would leave the stored and the applied language apart.
std::mutex g_language_mutex;

std::string trim(const std::string& s) { return std::string(plat::trim_space(s)); }

// Reduces a value to its shape for telemetry, so text and the contents of lists or objects stay
// out of the event. " hi " becomes {"text_set": true}, blank text gives false, and [4, 5] becomes
// {"count": 2}; null, booleans and numbers pass unchanged.
nlohmann::json summary(const nlohmann::json& value) {
  if (value.is_null() || value.is_boolean() || value.is_number()) return value;
  if (value.is_string()) return {{"text_set", !trim(value.get<std::string>()).empty()}};
  if (value.is_array()) return {{"count", value.size()}};
  return {{"keys", value.size()}};
}

}  // namespace

CommandResult set_setting_command(fw::AppHandle& app, const std::string& key, const nlohmann::json& value) {
  // Keys such as "shell.language" are kept from the page here, since storing one directly would
  // skip the steps that apply it. "shell" without the dot is an ordinary key.
  if (key.compare(0, 6, "shell.") == 0 && key.size() >= 6) return CommandResult::fail("reserved key");
  Shell& shell = get_shell(app);
  // A value that did not reach the disk would be gone at the next start: say so.
  if (auto error = settings_set(*shell.settings, key, value)) return CommandResult::fail(*error);
  track_event("settings_changed", {{"key", key}, {"value", summary(value)}});
  // The page event carries the full value, unlike the telemetry event above.
  app.emit("tolvik://setting", {{"key", key}, {"value", value}});
  return CommandResult::ok();
}

CommandResult set_language_command(fw::AppHandle& app, const std::string& lang) {
  const std::string t = trim(lang);
  // Stays empty for blank input, which means "follow the system" and is stored as "".
  std::optional<std::string> normalized;
  if (!t.empty()) {
    normalized = normalize_locale(t);
    if (!normalized) return CommandResult::fail("unsupported language");
  }
  Shell& shell = get_shell(app);
  {
    // Held from reading the old language to the last event, so "from" is right and the events go
    // out in the order the changes were applied.
    std::lock_guard serial(g_language_mutex);
    const std::string from = current_language();
    const std::string stored = normalized.value_or("");
    // Stored before it is applied: a failed write returns here with the running language
    // untouched.
    if (auto error = settings_set(*shell.settings, "shell.language", stored)) return CommandResult::fail(*error);
    const std::string applied = resolve_language(stored);
    // Has to come before the relabelling, because the translate calls below take no language
    // argument and use the applied one.
    apply_language(app.context().assets, applied);

    relabel_tray_menu(app, kTrayOpenId, translate_with("shell.tray.open", {{"app", shell.app_name}}));
    relabel_tray_menu(app, kTrayAutostartId, translate("shell.tray.autostart"));
    relabel_tray_menu(app, kTrayQuitId, translate("shell.tray.quit"));
    auto own = shell.tray_label_keys.get();
    for (const auto& [id, key] : own) relabel_tray_menu(app, id, translate(key));
    if (shell.on_tooltip) shell.on_tooltip(app);
    retranslate_sharing_detail(shell.sharing,
                               [](const TranslatedDetail& d) { return translate_with(d.key, d.params); });

    log_line(fmt::format("language: {} -> {}", stored.empty() ? "system default" : "chosen", applied));
    set_common_property("ui_language", applied);
    track_event(
        "language_changed",
        {{"from", from}, {"to", applied}, {"system_default", stored.empty()}, {"$set", {{"ui_language", applied}}}});
    app.emit("tolvik://language", applied);
  }
  return CommandResult::ok(build_shell_info(app));
}

}  // namespace tolvik
