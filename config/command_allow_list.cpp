#include "config/command_allow_list.hpp"

#include <string_view>

namespace config {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The plugin name in command keys for a catalogue area ("core:window" -> "window").
std::string plugin_of(const std::string& area) {
  constexpr std::string_view core = "core:";
  return area.rfind(core, 0) == 0 ? area.substr(core.size()) : area;
}

// Every grant names the local context; no grant carries a remote URL pattern.
bool context_matches(const Grant& g, bool local_origin) { return g.local && local_origin; }

}  // namespace

bool is_local_origin(std::string_view origin) { return origin == kLocalOrigin; }

bool label_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point, so no pattern can make it slow.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CommandAllowList CommandAllowList::build() {
  CommandAllowList list;
  const Grant main_window{true, {"main"}, {}};

  // Resolve each area's default set into command keys.
  const PermissionCatalogue catalogue = permission_catalogue();
  for (const auto& area : catalogue.areas) {
    if (area.name == "core" || !area.default_set) continue;
    for (const auto& id : area.default_set->permissions)
      for (const auto& perm : area.permissions)
        if (perm.identifier == id)
          for (const auto& command : perm.allow)
            list.granted_["plugin:" + plugin_of(area.name) + "|" + command] = {main_window};
  }
  return list;
}

std::optional<std::vector<Grant>> CommandAllowList::matching_grants(const CheckInput& input) const {
  // The app declares no permissions of its own: its commands go to its handler unchecked.
  if (input.command.rfind(kPluginPrefix, 0) != 0) return std::vector<Grant>{};

  if (auto d = denied_.find(input.command); d != denied_.end())
    for (const auto& g : d->second)
      if (context_matches(g, input.local_origin)) return std::nullopt;

  auto it = granted_.find(input.command);
  if (it == granted_.end()) return std::nullopt;
  std::vector<Grant> kept;
  for (const auto& g : it->second) {
    if (!context_matches(g, input.local_origin)) continue;
    bool window = false, webview = false;
    for (const auto& w : g.windows) window = window || label_pattern_matches(w, input.window_label);
    for (const auto& w : g.webviews) webview = webview || label_pattern_matches(w, input.webview_label);
    if (window || webview) kept.push_back(g);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

plat::Status<> CommandAllowList::check(const CheckInput& input) const {
  if (matching_grants(input)) return plat::kOk;
  return plat::fail("Command " + input.command + " not allowed by ACL");
}

}  // namespace config
