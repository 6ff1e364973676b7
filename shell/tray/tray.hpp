// The shell's tray icon: built at the Ready run event with its menu (Open {app}, separator,
// Start at login, Quit, plus the app's own entries), its clicks and menu items handled as
// tolvik-ui jobs, the tooltip and the labels kept current.
//
// set_tray_tooltip and relabel_tray_menu wait for the main thread: never call them on it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "framework/window.hpp"
#include "shell/shell.hpp"
#include "shell/tray/tray_layer.hpp"
#include "shell/tray/tray_menu.hpp"

namespace tolvik {

inline constexpr const char* kTrayOpenId = "tolvik:open";
inline constexpr const char* kTrayAutostartId = "tolvik:autostart";
inline constexpr const char* kTrayQuitId = "tolvik:quit";
inline constexpr const char* kTrayIconId = "main";

// What Shell's tray slot holds: the layer's icon.
class TrayIconSlot {
 public:
  explicit TrayIconSlot(std::shared_ptr<tray::TrayIcon> icon) : layer(std::move(icon)) {}
  const std::shared_ptr<tray::TrayIcon> layer;
};

// What Shell's item registry holds: one item of the icon's menu, by id.
class TrayMenuItem {
 public:
  TrayMenuItem(std::shared_ptr<tray::TrayMenu> menu, std::string id) : menu(std::move(menu)), id(std::move(id)) {}
  const std::shared_ptr<tray::TrayMenu> menu;
  const std::string id;
};

// Ready, main thread: builds the menu and the icon; logs "tray icon added" or "tray error: {}".
void build_tray_icon(fw::AppHandle& app);

// Stores the tooltip text and shows it on the icon (when there is one yet).
void set_tray_tooltip(fw::AppHandle& app, const std::string& text);

// Sets the label of one registered plain or check item; anything else is left alone.
void relabel_tray_menu(fw::AppHandle& app, const std::string& item_id, const std::string& text);

std::optional<TrayItemRef> find_tray_item(fw::AppHandle& app, const std::string& item_id);

// Sets the check mark of the "Start at login" item on the main thread (autostart changes).
void tick_tray_autostart(fw::AppHandle& app, bool checked);

// The icon's rectangle, asked on the main thread and waited for; none without an icon.
std::optional<fw::PhysicalRect> tray_icon_rect(fw::AppHandle& app);

// Handlers registered with the icon (main thread): they only queue tolvik-ui jobs.
void on_tray_icon_event(fw::AppHandle& app, const tray::TrayIconEvent& event);
void on_tray_menu_event(fw::AppHandle& app, const std::string& item_id);

// tolvik-ui jobs.
void handle_tray_icon_click(fw::AppHandle& app, std::chrono::steady_clock::time_point clicked_at);
void on_tray_menu_item(fw::AppHandle& app, const std::string& item_id);

}  // namespace tolvik
