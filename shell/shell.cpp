/*
 * Fills the shared Shell from the app's configuration and finds it again through the application
 * handle. try_get_shell asks the state manager by type; get_shell and data_dir build on it but
 * panic when nothing is stored. Code that may run before set-up, such as an event listener, must
 * use try_get_shell and handle null.
 */
#include "shell/shell.hpp"

#include "platform/panic.hpp"

namespace tolvik {

// The configuration is copied field by field, so it need not outlive the constructor. The tray
// entries are wrapped in an optional, which lets the tray take them once and leave none.
Shell::Shell(std::filesystem::path data_folder_, std::unique_ptr<SettingsStore> settings_,
             std::unique_ptr<ConsentStore> consent_, std::string package_name_, const ShellConfig& config,
             bool launched_from_autostart_)
    : data_folder(std::move(data_folder_)),
      settings(std::move(settings_)),
      consent(std::move(consent_)),
      package_name(std::move(package_name_)),
      started_at(std::chrono::steady_clock::now()),
      window_width(config.width),
      window_height(config.height),
      window_min_width(config.min_width),
      window_min_height(config.min_height),
      window_resizable(config.window_flag),
      app_id(config.app_id),
      app_name(config.app_name),
      extra_tray_items(std::optional<std::vector<TrayEntry>>(config.extra_items)),
      tooltip(config.app_name),
      on_tray_item(config.on_tray_item),
      on_refresh(config.on_refresh),
      on_tooltip(config.on_tooltip),
      analytics_properties(config.analytics_properties),
      launched_from_autostart(launched_from_autostart_) {}

std::shared_ptr<Shell> try_get_shell(fw::AppHandle& app) { return app.state().try_get<Shell>(); }

Shell& get_shell(fw::AppHandle& app) {
  auto shell = try_get_shell(app);
  if (!shell) plat::panic("the shell state is not stored");
  // The state manager keeps the Shell for the life of the application.
  return *shell;
}

std::filesystem::path data_dir(fw::AppHandle& app) { return get_shell(app).data_folder; }

const config::AppContext& app_context(fw::AppHandle& app) { return app.context(); }

}  // namespace tolvik
