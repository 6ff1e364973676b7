// The command grants of window "main".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace config {

struct Grant {
  bool local = true;                 // the page must come from the app's own assets
  std::vector<std::string> windows;  // window-label patterns
  std::vector<std::string> webviews;
};

struct CheckInput {
  std::string command;
  std::string window_label;
  std::string webview_label;
  bool local_origin = false;  // the calling page was served from the app's own assets
};

class CommandAllowList {
 public:
  static CommandAllowList build();

  // Empty string when allowed; otherwise the refusal text "Command <name> not allowed by ACL".
  std::string check(const CheckInput& input) const;
  std::size_t granted_count() const { return granted_.size(); }
  const std::map<std::string, std::vector<Grant>>& granted() const { return granted_; }

 private:
  std::map<std::string, std::vector<Grant>> granted_;
  std::map<std::string, std::vector<Grant>> denied_;
};

}  // namespace config
