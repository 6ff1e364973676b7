/*
 * Carries tray icon calls over to StatusNotifierItem objects, one per icon number, and reports
 * their activity to a listener. attach builds an item with its callbacks and files both in a slot;
 * later calls find the slot by number, and do nothing or report failure without one. One lock
 * guards the map of slots and another the last click point within a slot. The map lock is released
 * before a slot's item is used.
 */
#include "shell/tray/sni_notify_area.hpp"

#include <map>
#include <mutex>

#include "platform/sni/status_notifier_item.hpp"

namespace tolvik::tray {
namespace {

constexpr int kAddTimeoutMs = 2000;
constexpr int kRemoveTimeoutMs = 1000;

plat::sni::MenuEntry to_entry(const MenuItem& item) {
  plat::sni::MenuEntry e;
  e.key = item.id;
  e.label = item.label;
  e.enabled = item.enabled;
  e.checked = item.checked;
  e.type = item.kind == MenuItemKind::Separator ? plat::sni::MenuEntry::Type::Separator
           : item.kind == MenuItemKind::Check   ? plat::sni::MenuEntry::Type::Check
                                                : plat::sni::MenuEntry::Type::Standard;
  return e;
}

// A missing menu gives an empty list, which is how set_menu takes the old entries away.
std::vector<plat::sni::MenuEntry> to_entries(const std::shared_ptr<TrayMenu>& menu) {
  std::vector<plat::sni::MenuEntry> out;
  if (!menu) return out;
  for (const auto& item : menu->items()) out.push_back(to_entry(item));
  return out;
}

class SniNotifyArea : public NotifyArea, public std::enable_shared_from_this<SniNotifyArea> {
 public:
  explicit SniNotifyArea(GMainContext* dispatch) : dispatch_(dispatch ? dispatch : g_main_context_default()) {}

  plat::Status<> attach(std::uint32_t number, std::shared_ptr<TrayMenu> menu, NotifyAreaListener* listener) override {
    auto slot = std::make_shared<Slot>();
    slot->listener = listener;
    plat::sni::Callbacks cb;
    // One activation arrives as a single call, so it is reported as a press and a release. A left
    // activation at 100, 20 stores the rectangle 100, 20, 101, 21 and then sends LeftDown and
    // LeftUp.
    auto pair = [slot](MouseMessage down, MouseMessage up) {
      return [slot, down, up](std::int32_t x, std::int32_t y) {
        {
          // The point is stored before the listener hears of the click, and the lock ends first,
          // so a listener may cause a rectangle query without blocking on it.
          std::lock_guard lock(slot->mutex);
          slot->point = TrayRect{x, y, x + 1, y + 1};
        }
        slot->listener->on_mouse(down, x, y);
        slot->listener->on_mouse(up, x, y);
      };
    };
    cb.activate = pair(MouseMessage::LeftDown, MouseMessage::LeftUp);
    cb.context_menu = pair(MouseMessage::RightDown, MouseMessage::RightUp);
    cb.secondary_activate = pair(MouseMessage::MiddleDown, MouseMessage::MiddleUp);
    cb.menu_clicked = [slot](const std::string& key) { slot->listener->on_menu_item(key); };
    cb.watcher_appeared = [slot] { slot->listener->on_host_restarted(); };

    auto item = plat::sni::StatusNotifierItem::create(dispatch_, "tolvik-" + std::to_string(number), to_entries(menu),
                                                      std::move(cb));
    // Nothing is in the map yet and the menu has no listener from here, so a failure leaves
    // nothing to undo.
    if (!item) return plat::fail(item.error());
    slot->item = std::move(*item);
    follow_menu(slot, menu);
    std::lock_guard lock(mutex_);
    slots_[number] = slot;
    return plat::kOk;
  }

  void detach(std::uint32_t number) override {
    std::shared_ptr<Slot> slot;
    {
      // Once the slot is erased, find no longer returns it; the item is torn down after the lock
      // ends, so calls for other icons don't wait for that.
      std::lock_guard lock(mutex_);
      auto it = slots_.find(number);
      if (it == slots_.end()) return;
      slot = it->second;
      slots_.erase(it);
    }
    // The menu is shared and may outlive the icon, so it must stop reporting changes here.
    if (slot->menu) slot->menu->set_listener(nullptr);
    // The callbacks hold the slot and the slot holds the item; resetting the item breaks that
    // ring, so the slot can be freed.
    slot->item.reset();  // no callback runs after this
  }

  void set_menu(std::uint32_t number, std::shared_ptr<TrayMenu> menu) override {
    auto slot = find(number);
    if (!slot) return;
    // Without this, later changes to the old menu would still be sent to the item that now shows
    // the new one.
    if (slot->menu) slot->menu->set_listener(nullptr);
    slot->item->set_menu(to_entries(menu));
    follow_menu(slot, menu);
  }

  bool add(const NotifyIconData& data) override {
    auto slot = find(data.number);
    if (!slot) return false;
    // Applied before registering, so the item already has its icon, tooltip and state when a host
    // first sees it.
    apply(*slot, data);
    return slot->item->register_item(kAddTimeoutMs);
  }

  bool modify(const NotifyIconData& data) override {
    auto slot = find(data.number);
    if (!slot) return false;
    apply(*slot, data);
    // True means only that the icon number is known; apply reports no failure.
    return true;
  }

  bool remove(std::uint32_t number) override {
    auto slot = find(number);
    if (!slot) return false;
    // The slot stays in the map, so the icon can be added again later; only detach drops it.
    return slot->item->unregister_item(kRemoveTimeoutMs);
  }

  std::optional<TrayRect> get_rect(std::uint32_t number) override {
    auto slot = find(number);
    if (!slot) return std::nullopt;
    std::lock_guard lock(slot->mutex);
    // None until the first activation.
    return slot->point;
  }

 private:
  struct Slot {
    std::unique_ptr<plat::sni::StatusNotifierItem> item;
    NotifyAreaListener* listener = nullptr;
    std::shared_ptr<TrayMenu> menu;
    std::mutex mutex;
    std::optional<TrayRect> point;
  };

  std::shared_ptr<Slot> find(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(number);
    return it == slots_.end() ? nullptr : it->second;
  }

  static void follow_menu(const std::shared_ptr<Slot>& slot, const std::shared_ptr<TrayMenu>& menu) {
    slot->menu = menu;
    if (!menu) return;
    // The slot holds the menu and the menu holds this listener, so a strong pointer here would
    // keep both alive for good.
    std::weak_ptr<Slot> weak = slot;
    menu->set_listener([weak](const MenuItem& changed) {
      if (auto s = weak.lock())
        if (s->item) s->item->update_menu_entry(to_entry(changed));
    });
  }

  // Fields without their flag stay as they are: kNotifyTip | kNotifyState sets the tooltip and the
  // passive state but leaves the icon. kNotifyMessage changes nothing here.
  static void apply(Slot& slot, const NotifyIconData& data) {
    if (data.flags & kNotifyTip) slot.item->set_tooltip(data.tooltip);
    if (data.flags & kNotifyIcon) {
      std::optional<plat::sni::Pixmap> pixmap;
      // With kNotifyIcon set and no image, an empty pixmap is passed on, which differs from
      // leaving the flag out.
      if (data.icon) pixmap = plat::sni::Pixmap{data.icon->width, data.icon->height, data.icon->argb};
      slot.item->set_icon(std::move(pixmap));
    }
    if (data.flags & kNotifyState) slot.item->set_passive(data.hidden);
  }

  GMainContext* dispatch_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace

std::shared_ptr<NotifyArea> make_sni_notify_area(GMainContext* dispatch) {
  return std::make_shared<SniNotifyArea>(dispatch);
}

}  // namespace tolvik::tray
