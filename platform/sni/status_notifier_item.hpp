// A StatusNotifierItem on the session bus with a dbusmenu menu: the tray icon where the
// desktop has a StatusNotifierWatcher. Incoming calls (Activate, ContextMenu, menu clicks) and
// the watcher's comings and goings are reported on the dispatch context given at creation
// (the main loop in the app). register_item, unregister_item and the setters may be called
// from any thread; the first two block for at most their time-out.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace plat::sni {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

struct MenuEntry {
  enum class Type { Standard, Separator, Check };
  std::string key;  // the caller's id, reported back on a click
  Type type = Type::Standard;
  std::string label;
  bool enabled = true;
  bool checked = false;
};

struct Pixmap {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> argb;  // big-endian ARGB32
};

struct Callbacks {
  std::function<void(std::int32_t x, std::int32_t y)> activate;
  std::function<void(std::int32_t x, std::int32_t y)> secondary_activate;
  std::function<void(std::int32_t x, std::int32_t y)> context_menu;
  std::function<void(const std::string& key)> menu_clicked;
  // The watcher appeared again after it had gone, or appeared for the first time after start.
  std::function<void()> watcher_appeared;
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu on the session bus, or fails with the reason.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GMainContext* dispatch, const std::string& id,
                                                            std::vector<MenuEntry> menu, Callbacks callbacks);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Takes the item's bus name and registers it with the watcher. False when either fails.
  bool register_item(int timeout_ms);
  // Gives the bus name back, which makes the watcher drop the item. False when it was not held.
  bool unregister_item(int timeout_ms);

  void set_tooltip(const std::string& text);
  void set_icon(std::optional<Pixmap> icon);
  void set_passive(bool passive);
  void set_menu(std::vector<MenuEntry> menu);
  void update_menu_entry(const MenuEntry& entry);

  std::string bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs fn with ctx as the thread-default context: directly when this thread can own ctx,
// else inside ctx's loop, waiting until it ran.
void run_in_context(GMainContext* ctx, const std::function<void()>& fn);

}  // namespace plat::sni
