// The tray menu as a small model: ordered items with ids, labels and check marks. The
// notification-area backend renders it and reports clicks by item id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::tray {

// Kind numbers as the item registry stores them: 0 plain, 3 check.
enum class MenuItemKind : std::uint8_t { Plain = 0, Separator = 1, Check = 3 };

struct MenuItem {
  std::string id;  // empty for separators
  MenuItemKind kind = MenuItemKind::Plain;
  std::string label;
  bool enabled = true;
  bool checked = false;
};

class TrayMenu {
 public:
  using Listener = std::function<void(const MenuItem& changed)>;

  explicit TrayMenu(std::vector<MenuItem> items);

  std::vector<MenuItem> items() const;
  std::optional<MenuItem> find(const std::string& id) const;
  // Both return false for an unknown id (nothing changes then).
  bool set_label(const std::string& id, const std::string& label);
  bool set_checked(const std::string& id, bool checked);

  // One listener (the backend that shows the menu); called after each change, outside the lock.
  void set_listener(Listener listener);

 private:
  // Applies change to the first item with the id whose kind passes; false when there is none.
  bool update(const std::string& id, bool (*kind_ok)(MenuItemKind), const std::function<void(MenuItem&)>& change);
  void changed(const MenuItem& item);

  mutable std::mutex mutex_;
  std::vector<MenuItem> items_;
  Listener listener_;
};

}  // namespace tolvik::tray
