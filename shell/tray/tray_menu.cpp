/*
 * Holds the menu's items behind a mutex and tells one listener about changes. set_label and
 * set_checked both go through update(), which edits the item under the lock, takes a copy and,
 * once the lock is released, passes that copy to changed().
 */
#include "shell/tray/tray_menu.hpp"

namespace tolvik::tray {

TrayMenu::TrayMenu(std::vector<MenuItem> items) : items_(std::move(items)) {}

std::vector<MenuItem> TrayMenu::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<MenuItem> TrayMenu::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_)
    if (item.kind != MenuItemKind::Separator && item.id == id) return item;
  return std::nullopt;
}

bool TrayMenu::update(const std::string& id, bool (*kind_ok)(MenuItemKind),
                      const std::function<void(MenuItem&)>& change) {
  std::optional<MenuItem> changed_item;
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items_) {
      // An item with the right id but the wrong kind is passed over, so set_checked on a plain
      // item's id returns false unless a later check item shares it.
      if (!kind_ok(item.kind) || item.id != id) continue;
      change(item);
      changed_item = item;
      break;
    }
  }
  if (!changed_item) return false;
  changed(*changed_item);
  return true;
}

bool TrayMenu::set_label(const std::string& id, const std::string& label) {
  return update(
      id, [](MenuItemKind k) { return k != MenuItemKind::Separator; }, [&](MenuItem& item) { item.label = label; });
}

bool TrayMenu::set_checked(const std::string& id, bool checked) {
  return update(
      id, [](MenuItemKind k) { return k == MenuItemKind::Check; }, [&](MenuItem& item) { item.checked = checked; });
}

void TrayMenu::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void TrayMenu::changed(const MenuItem& item) {
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    // Calling a copy outside the lock lets the listener read the menu or replace itself without
    // deadlock.
    listener = listener_;
  }
  if (listener) listener(item);
}

}  // namespace tolvik::tray
