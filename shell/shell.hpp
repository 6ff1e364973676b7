// The shell's one state object. Set-up builds it once and hands it to the framework's state
// manager; every shell module and the app reach it by type through the application handle.
// Shared, never copied: each field that changes after start-up has its own lock or is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "framework/app_handle.hpp"
#include "platform/poison_mutex.hpp"
#include "shell/services/sharing.hpp"
#include "shell/shell_config.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/settings_store.hpp"

namespace tolvik {

// The notification-area icon and the items of its menu (shell/tray builds them).
class TrayIconSlot;
class TrayMenuItem;

enum class TrayItemKind { Plain, Check };
struct TrayItemRef {
  std::shared_ptr<TrayMenuItem> item;
  TrayItemKind kind = TrayItemKind::Plain;
};

class Shell {
 public:
  Shell(std::filesystem::path data_folder, std::unique_ptr<SettingsStore> settings,
        std::unique_ptr<ConsentStore> consent, std::string package_name, const ShellConfig& config,
        bool launched_from_autostart);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Never change after set-up.
  const std::filesystem::path data_folder;
  const std::unique_ptr<SettingsStore> settings;
  const std::unique_ptr<ConsentStore> consent;
  const std::string package_name;
  const std::chrono::steady_clock::time_point started_at;
  const double window_width, window_height, window_min_width, window_min_height;
  const bool window_resizable;
  const std::string app_id;
  const std::string app_name;

  SharingStatus sharing;

  // Taken (leaving none) when the tray menu is built at the ready event.
  plat::Locked<std::optional<std::vector<TrayEntry>>> extra_tray_items;
  plat::Locked<std::shared_ptr<TrayIconSlot>> tray_icon;
  // Menu item id -> item and kind; the app's own entries' id -> label key.
  plat::Locked<std::map<std::string, TrayItemRef>> tray_items;
  plat::Locked<std::map<std::string, std::string>> tray_label_keys;
  plat::Locked<std::string> tooltip;
  // When the window was last hidden to the tray.
  plat::Locked<std::optional<std::chrono::steady_clock::time_point>> last_hide;

  // The app's hooks; empty when the app gives none.
  const TrayItemHook on_tray_item;
  const RefreshHook on_refresh;
  const TooltipHook on_tooltip;
  const AnalyticsPropertiesHook analytics_properties;

  std::atomic<std::uint64_t> window_opens{0};
  const bool launched_from_autostart;
  std::atomic<bool> window_creating{false};
  // The main window is to be shown once it exists and its page is ready.
  plat::Locked<bool> show_pending{true};
};

// The stored Shell; panics when set-up has not stored it (it always has, after set-up).
Shell& get_shell(fw::AppHandle& app);
// The stored Shell, or null before set-up.
std::shared_ptr<Shell> try_get_shell(fw::AppHandle& app);
// A copy of the data folder; panics without a Shell.
std::filesystem::path data_dir(fw::AppHandle& app);

// The application configuration the framework was built with.
const config::AppContext& app_context(fw::AppHandle& app);

}  // namespace tolvik
