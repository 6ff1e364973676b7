// The command grants of window "main", and the permission catalogue they come from.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace config {

// The origin of the app's own pages (the asset scheme).
inline constexpr std::string_view kLocalOrigin = "kalvora://localhost";
// True for a page served from the app's own assets.
bool is_local_origin(std::string_view origin);

struct Grant {
  bool local = true;                 // the page must come from the app's own assets
  std::vector<std::string> windows;  // window-label patterns ("*" and "?" are wildcards)
  std::vector<std::string> webviews;
};

struct CheckInput {
  std::string command;
  std::string window_label;
  std::string webview_label;
  bool local_origin = false;  // the calling page was served from the app's own assets
};

// One permission: what it allows or denies, by command name.
struct Permission {
  std::string identifier;  // "allow-set-language"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::vector<std::string> permissions;
};

struct PermissionArea {
  std::string name;  // "tolvik", "core:window"
  std::vector<Permission> permissions;
  std::optional<PermissionSet> default_set;
};

struct PermissionCatalogue {
  std::vector<PermissionArea> areas;  // the core entry first, then the nine core areas, then "tolvik"
  std::size_t permission_count() const;
  const PermissionArea* area(std::string_view name) const;
};

// The catalogue the grants are resolved from.
PermissionCatalogue permission_catalogue();

// The shell's 16 commands, in the order of its default set.
const std::vector<std::string>& shell_commands();

// Glob match of a window or web-view label ("*" any run, "?" one character).
bool label_pattern_matches(std::string_view pattern, std::string_view label);

class CommandAllowList {
 public:
  static CommandAllowList build();

  // Allowed, or refused with the text "Command <name> not allowed by ACL".
  plat::Status<> check(const CheckInput& input) const;
  // The grants that apply, or none when the call is refused. Commands without the "plugin:"
  // prefix are the app's own and are not checked: an empty list.
  std::optional<std::vector<Grant>> matching_grants(const CheckInput& input) const;

  std::size_t granted_count() const { return granted_.size(); }
  const std::map<std::string, std::vector<Grant>>& granted() const { return granted_; }
  const std::map<std::string, std::vector<Grant>>& denied() const { return denied_; }

 private:
  std::map<std::string, std::vector<Grant>> granted_;
  std::map<std::string, std::vector<Grant>> denied_;
};

}  // namespace config
