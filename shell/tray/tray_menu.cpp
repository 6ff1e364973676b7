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

bool TrayMenu::set_label(const std::string& id, const std::string& label) {
  std::optional<MenuItem> changed_item;
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items_) {
      if (item.kind == MenuItemKind::Separator || item.id != id) continue;
      item.label = label;
      changed_item = item;
      break;
    }
  }
  if (!changed_item) return false;
  changed(*changed_item);
  return true;
}

bool TrayMenu::set_checked(const std::string& id, bool checked) {
  std::optional<MenuItem> changed_item;
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items_) {
      if (item.kind != MenuItemKind::Check || item.id != id) continue;
      item.checked = checked;
      changed_item = item;
      break;
    }
  }
  if (!changed_item) return false;
  changed(*changed_item);
  return true;
}

void TrayMenu::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void TrayMenu::changed(const MenuItem& item) {
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(item);
}

}  // namespace tolvik::tray
