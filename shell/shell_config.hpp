// What an app hands to the shell's start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"

namespace tolvik {

// Tray items are kept in maps by id, so each entry with an id needs one of its own.
struct TrayPlainItem {
  std::string id;
  std::string label_key;
};
struct TrayCheckItem {
  std::string id;
  std::string label_key;
  bool checked = false;
};
// Carries no data; its type alone marks the entry.
struct TraySeparator {};
using TrayEntry = std::variant<TrayPlainItem, TrayCheckItem, TraySeparator>;

using RefreshHook = std::function<void(fw::AppHandle&, bool consent)>;
using AnalyticsPropertiesHook = std::function<nlohmann::ordered_json(fw::AppHandle&)>;
using TooltipHook = std::function<void(fw::AppHandle&)>;
using TrayItemHook = std::function<void(fw::AppHandle&, const std::string& item_id)>;

struct ShellConfig {
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool window_flag = true;  // the user may resize the main window
  std::string app_id;
  std::string app_name;
  std::string sdk_api_key;
  // The old name leads to the old install's folder and autostart entry, the stem to the executable
  // in that folder.
  std::optional<std::pair<std::string, std::string>> previous_identity;  // (old name, old exe stem)
  std::vector<TrayEntry> extra_items;
  // A hook may stay empty; calling an empty std::function throws, so test it first.
  RefreshHook on_refresh;
  AnalyticsPropertiesHook analytics_properties;
  TooltipHook on_tooltip;
  TrayItemHook on_tray_item;
};

}  // namespace tolvik
