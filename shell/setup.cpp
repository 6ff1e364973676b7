// The shell plugin's set-up hook: everything the shell needs for the rest of the process, in a
// fixed order. Every step handles its own failures; the hook always succeeds.
#include "shell/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/thread.hpp"
#include "shell/autostart.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/crash/crash_loop.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/i18n/locale.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/setup_steps.hpp"
#include "shell/shell.hpp"
#include "shell/startup/process_cells.hpp"
#include "shell/startup/startup_mode.hpp"
#include "shell/storage/load_with_backup.hpp"
#include "shell/test_triggers.hpp"
#include "shell/update_switch.hpp"
#include "shell/workink/wake.hpp"
#include "shell/workink/worker.hpp"

namespace tolvik {

namespace fs = std::filesystem;

namespace {

std::vector<std::optional<fs::path>> data_folder_candidates(const std::string& identifier) {
  std::vector<std::optional<fs::path>> out;
  auto join = [&](std::optional<fs::path> base) -> std::optional<fs::path> {
    if (!base) return std::nullopt;
    return *base / identifier;
  };
  out.push_back(join(plat::roaming_dir()));
  out.push_back(join(plat::local_dir()));
  // The temporary folder is shared with other users; its per-user folder stands in for it.
  auto own_temp = plat::private_temp_dir();
  out.push_back(join(own_temp ? std::optional<fs::path>(*own_temp) : std::nullopt));
  return out;
}

// Never the shared temporary folder itself: another user could have put a consent there. The
// per-user temporary folder, else the session's runtime folder; with neither, a folder that can
// never exist, so this run stores nothing and reads nothing planted.
fs::path last_resort_data_folder(const std::string& identifier) {
  if (auto dir = plat::private_temp_dir()) return *dir;
  if (auto dir = plat::xdg_runtime_dir()) {
    std::error_code ec;
    fs::create_directory(*dir / identifier, ec);  // inside a folder only this user can enter
    return *dir / identifier;
  }
  return plat::nowhere_dir() / identifier;
}

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

std::once_flag g_event_threads_once;

}  // namespace

std::optional<std::string> setup_shell(fw::AppHandle& app, const ShellConfig& config) {
  install_exit_record();
  const config::AppContext& context = app_context(app);
  const auto& args = process_arguments();

  // 1-3: data folder, fresh, crash context.
  auto last_resort = last_resort_data_folder(context.identifier);
  auto candidates = data_folder_candidates(context.identifier);
  auto choice = choose_data_folder(candidates, last_resort);
  if (choice.folder.parent_path() == plat::nowhere_dir())
    choice.note = "no private data folder; this run stores nothing";
  std::optional<std::string> leftover_note;
  if (candidates[0] && choice.folder == *candidates[0]) {
    std::vector<fs::path> fallbacks;
    for (std::size_t i = 1; i < candidates.size(); ++i)
      if (candidates[i]) fallbacks.push_back(*candidates[i]);
    if (last_resort.parent_path() != plat::nowhere_dir()) fallbacks.push_back(last_resort);
    leftover_note = leftover_fallback_note(fallbacks);
  }
  std::error_code ec;
  bool fresh = !fs::exists(choice.folder / "settings.json", ec) && !fs::exists(choice.folder / "consent.json", ec);
  set_crash_context(choice.folder, context.version);

  // 4: standard streams.
  redirect_standard_streams(data_folder());

  // 5-6: settings, consent with the legacy migration.
  auto settings = load_settings_with_backup(choice.folder / "settings.json");
  auto consent_path = choice.folder / "consent.json";
  auto consent = load_consent_with_backup(consent_path);
  std::optional<ConsentRecord> record = consent.value;
  std::optional<std::string> consent_note = consent.note;
  if (!record) {
    auto migrated = migrate_consent_from_settings(settings.value, consent_path, consent_note);
    record = migrated.record;
    consent_note = migrated.note;
  }

  // 7-8: Shell.
  bool from_autostart = has_arg(args, "--autostart");
  auto shell_ptr = std::make_shared<Shell>(
      choice.folder, std::make_unique<SettingsStore>(choice.folder / "settings.json", settings.value, settings.note),
      std::make_unique<ConsentStore>(consent_path, record), context.package_name, config, from_autostart);

  // 9: language.
  std::string language_setting = settings_get_string(*shell_ptr->settings, "shell.language").value_or("");
  std::string language = resolve_language(language_setting);

  // 10: the first Shell stays.
  app.state().manage(shell_ptr);
  Shell& shell = get_shell(app);
  set_app_log_folder(shell.data_folder);

  // 11-14: language, start line, notes.
  apply_language(context.assets, language);
  log_line(start_line(context.version, static_cast<unsigned>(::getpid()), args));
  for (const auto* note : {&choice.note, &leftover_note, &settings.note, &consent_note}) {
    if (*note) log_line(fmt::format("data: {}", **note));
  }
  if (auto notes = rename_notes().get()) {
    for (const auto& line : *notes) log_line(line);
  }

  // 15: autostart follows the user's wish once any consent is stored.
  if (stored_consent(*shell.consent)) reconcile_autostart(app);

  // 16-17: crash-loop guard, test triggers.
  bool restarted = has_restarted_flag();
  bool crash_loop = run_crash_loop_guard(restarts_path(), restarted, now_unix_secs(), shell.sharing,
                                         system_restart_registry(), [](std::string_view line) { log_line(line); });
  arm_test_triggers(restarted);

  // 18-20: statistics, install confirmation.
  report_startup(app, context.identifier, fresh, crash_loop);
  bool consented = current_consent(*shell.consent).has_value();
  if (consented) workink::send_consent_wake();
  workink::start_install_confirmation(app, shell.data_folder, context.identifier, shell.app_id);

  // 21-23: updater, system events, sharing.
  run_update_switch(app, shell.data_folder, context.version, shell.package_name, args);
  std::call_once(g_event_threads_once, [] { start_system_event_threads(); });
  if (consented) start_sharing(shell.sharing, app);
  return std::nullopt;
}

}  // namespace tolvik
