// The shell's entry point: decides the process mode and assembles the application builder.
#include "shell/build_shell.hpp"

#include <memory>

#include "framework/plugins.hpp"
#include "platform/panic.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/crash/panic_hook.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/run_events.hpp"
#include "shell/second_instance.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/setup.hpp"
#include "shell/startup/application_identifier.hpp"
#include "shell/startup/previous_identity.hpp"
#include "shell/startup/process_cells.hpp"
#include "shell/startup/startup_mode.hpp"

namespace tolvik {

// The order matters: the modes that never return come first, then the panic hook, the wait for the
// old process and the clean-up of the previous identity, and last the plugins. The caller's config
// is moved from on the way.
fw::Builder build_shell(ShellConfig config) {
  const std::vector<std::string>& args = process_arguments();
  const StartupMode mode = decide_startup_mode(args);

  // Neither call comes back, so everything below runs only in a normal start.
  if (mode.kind == StartupMode::Kind::Watcher) run_watcher_mode(mode.watch_pid, args);
  if (mode.kind == StartupMode::Kind::UninstallReport)
    run_uninstall_report(mode.silent, mode.reinstall, config.app_id, application_identifier(config.app_id),
                         product_site_url(config.app_id));

  // Replaces the default hook, so a panic prints nothing to standard error.
  plat::set_panic_hook(panic_hook);

  // Waits before the previous identity is retired and before the single instance plugin is
  // registered, so neither step overlaps with the process being replaced.
  if (mode.relaunch_after) wait_for_pid_exit(*mode.relaunch_after);

  if (config.previous_identity) {
    auto notes = retire_previous_identity(config.previous_identity->first, config.previous_identity->second,
                                          config.app_name, system_rename_actions());
    if (!notes.empty()) rename_notes().set(std::move(notes));
  }

  fw::Builder builder;
  builder.plugin(fw::single_instance_plugin(on_second_instance))
      .plugin(fw::notification_plugin())
      .plugin(fw::opener_plugin())
      .plugin(fw::updater_plugin());

  // Must run before the move below, which leaves the strings in config unspecified.
  sdk_key_cell().set(SdkKey{config.app_id, config.sdk_api_key});

  // The plugin keeps everything but the key and the old identity.
  ShellConfig kept = std::move(config);
  kept.sdk_api_key.clear();
  kept.previous_identity.reset();
  auto shared = std::make_shared<const ShellConfig>(std::move(kept));

  fw::Plugin shell;
  shell.name = "tolvik";
  // The lambda holds its own reference to the configuration, which therefore outlives this
  // function for as long as the plugin keeps the callback.
  shell.setup = [shared](fw::AppHandle& app) { return setup_shell(app, *shared); };
  shell.commands = handle_shell_command;
  shell.run_event = on_run_event;
  builder.plugin(std::move(shell));
  return builder;
}

}  // namespace tolvik
