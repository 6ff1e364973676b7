// The notification area as the tray layer sees it: add, modify and delete one icon, and ask
// for its rectangle. Every call of NotifyArea is made on the tray-shell thread and may block
// or fail; the layer bounds how long anyone waits for it. Production uses the
// StatusNotifierItem backend (sni_notify_area.hpp); tests use fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "shell/tray/tray_menu.hpp"

namespace tolvik::tray {

struct TrayRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const TrayRect&) const = default;
};

// ARGB32 pixels, big-endian byte order per pixel (what StatusNotifierItem's IconPixmap wants).
struct IconImage {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// Which fields of NotifyIconData a call carries.
enum NotifyFlags : unsigned {
  kNotifyMessage = 1u << 0,
  kNotifyIcon = 1u << 1,
  kNotifyTip = 1u << 2,
  kNotifyState = 1u << 3,
};

struct NotifyIconData {
  std::uint32_t number = 0;  // the icon number
  unsigned flags = 0;
  std::shared_ptr<const IconImage> icon;
  std::string tooltip;  // at most 127 UTF-16 units
  bool hidden = false;  // with kNotifyState
};

// Pointer messages the backend reports, as the notification area would.
enum class MouseMessage {
  Move,
  LeftDown,
  LeftUp,
  LeftDouble,
  RightDown,
  RightUp,
  RightDouble,
  MiddleDown,
  MiddleUp,
  MiddleDouble,
};

// What the backend reports for one icon. Called on the backend's dispatch context (the main
// loop in the app), never on tray-shell.
class NotifyAreaListener {
 public:
  virtual ~NotifyAreaListener() = default;
  // x, y: the pointer in physical pixels.
  virtual void on_mouse(MouseMessage message, double x, double y) = 0;
  virtual void on_menu_item(const std::string& id) = 0;
  // The host came back (the watcher reappeared): add the icon again with the kept state.
  virtual void on_host_restarted() = 0;
};

class NotifyArea {
 public:
  virtual ~NotifyArea() = default;

  // Main thread: prepare the icon's receiving end (the hidden window on Windows). The listener
  // stays valid until detach. Fails with the reason when that is impossible.
  virtual plat::Status<> attach(std::uint32_t number, std::shared_ptr<TrayMenu> menu, NotifyAreaListener* listener) = 0;
  // Main thread: the icon's receiving end goes away; no listener call after it returns.
  virtual void detach(std::uint32_t number) = 0;
  // The menu shown for the icon (none removes it).
  virtual void set_menu(std::uint32_t number, std::shared_ptr<TrayMenu> menu) = 0;

  // tray-shell only.
  virtual bool add(const NotifyIconData& data) = 0;
  virtual bool modify(const NotifyIconData& data) = 0;
  virtual bool remove(std::uint32_t number) = 0;
  virtual std::optional<TrayRect> get_rect(std::uint32_t number) = 0;
};

}  // namespace tolvik::tray
