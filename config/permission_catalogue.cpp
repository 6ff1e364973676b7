// The permission catalogue: for every area whose permissions the app refers to, an "allow-"
// and a "deny-" permission per command and the area's default set. The framework's core
// areas grant their read-only and listener commands by default; of the shell, all 16.
#include <string>
#include <vector>

#include "config/command_allow_list.hpp"

namespace config {
namespace {

// Raw data of one area. make_area turns both lists into permissions, but only the granted list
// reaches the default set, so moving a command from one list to the other changes what is allowed
// by default.
struct AreaData {
  const char* name;                  // plugin name in command keys
  std::vector<const char*> granted;  // the default set, in order
  std::vector<const char*> others;   // the rest of the catalogue
};

// The order of the rows carries through: it is the order of the areas in the catalogue and of the
// entries in the default set of "core".
const std::vector<AreaData>& core_areas() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static const auto* kAreas = new std::vector<AreaData>{
      {"app",
       {"version", "name", "framework_version", "identifier", "package_kind", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
        "fetch_data_store_identifiers", "remove_data_store", "set_app_badge"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "set_activate_on_left_click"},
       {}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
        "set_webview_focus", "set_webview_zoom", "webview_hide", "webview_show", "print", "reparent",
        "clear_all_browsing_data", "set_webview_background_color", "set_webview_auto_resize"}},
      {"window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "title",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "theme",
        "activity_name",
        "scene_identifier",
        "internal_toggle_maximize"},
       {"create",
        "center",
        "request_user_attention",
        "set_enabled",
        "set_resizable",
        "set_maximizable",
        "set_minimizable",
        "set_closable",
        "set_title",
        "maximize",
        "unmaximize",
        "minimize",
        "unminimize",
        "show",
        "hide",
        "close",
        "destroy",
        "set_decorations",
        "set_shadow",
        "set_effects",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_content_protected",
        "set_size",
        "set_min_size",
        "set_max_size",
        "set_size_constraints",
        "set_position",
        "set_fullscreen",
        "set_simple_fullscreen",
        "set_focus",
        "set_focusable",
        "set_skip_taskbar",
        "set_cursor_grab",
        "set_cursor_visible",
        "set_cursor_icon",
        "set_cursor_position",
        "set_ignore_cursor_events",
        "start_dragging",
        "start_resize_dragging",
        "set_progress_bar",
        "set_badge_count",
        "set_overlay_icon",
        "set_badge_label",
        "set_icon",
        "set_visible_on_all_workspaces",
        "set_title_bar_style",
        "set_theme",
        "toggle_maximize",
        "set_background_color",
        "internal_on_mousemove"}},
  };
  return *kAreas;
}

// Permission names use dashes where command names use underscores: "set_dock_visibility" becomes
// "set-dock-visibility". Only the name is changed; the command stored inside the permission keeps
// its underscores.
std::string permission_word(const std::string& command) {
  std::string out = command;
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Each command yields two permissions, granted commands first. The "app" row, with 8 granted and 8
// other commands, gives 32 permissions and 8 entries in its default set.
PermissionArea make_area(const std::string& name, const std::vector<std::string>& granted,
                         const std::vector<std::string>& others) {
  PermissionArea area;
  area.name = name;
  PermissionSet defaults{"default", {}};
  // The position of the braces decides the meaning: the command sits in the second field of the
  // "allow-" entry and in the third of the "deny-" entry. Swapping them would turn a grant into a
  // denial.
  auto add = [&](const std::string& command) {
    area.permissions.push_back({"allow-" + permission_word(command), {command}, {}});
    area.permissions.push_back({"deny-" + permission_word(command), {}, {command}});
  };
  // The default set lists bare permission names such as "allow-version", without the area's name
  // in front. The default set of "core" differs, as its entries carry the full area name.
  for (const auto& c : granted) {
    add(c);
    defaults.permissions.push_back("allow-" + permission_word(c));
  }
  // These commands get their pair but stay out of the default set, so "app_show" has an
  // "allow-app-show" that must be granted by name. Nothing removes duplicates: a command in both
  // lists would get its pair twice.
  for (const auto& c : others) add(c);
  area.default_set = std::move(defaults);
  return area;
}

}  // namespace

// Passed whole as the granted list of the "tolvik" area, so a command added here gains its pair of
// permissions and joins that area's default set without another edit.
const std::vector<std::string>& shell_commands() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static const auto* kCommands =
      new std::vector<std::string>{"info",        "accept_consent", "revoke_consent",      "decline", "set_autostart",
                                   "get_setting", "set_setting",    "hide_window",         "quit",    "open_url",
                                   "ready",       "uninstall",      "open_installed_apps", "track",   "web_analytics",
                                   "set_language"};
  return *kCommands;
}

// Builds a new catalogue on each call: "core" first, then a "core:<name>" area for each table row,
// then "tolvik". The nine rows of the table make 11 areas.
PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;
  PermissionArea core;
  core.name = "core";
  PermissionSet core_defaults{"default", {}};
  // "core" has no permissions of its own. Its default set names the default sets of the core
  // areas, such as "core:event:default"; both loops walk the same table, so each of these names
  // has its area.
  for (const auto& a : core_areas()) core_defaults.permissions.push_back("core:" + std::string(a.name) + ":default");
  core.default_set = std::move(core_defaults);
  catalogue.areas.push_back(std::move(core));

  // The literals are copied into strings here, so a caller may change or destroy its catalogue
  // without touching the shared table.
  for (const auto& a : core_areas())
    catalogue.areas.push_back(make_area("core:" + std::string(a.name),
                                        std::vector<std::string>(a.granted.begin(), a.granted.end()),
                                        std::vector<std::string>(a.others.begin(), a.others.end())));
  // The empty second list means that no shell command is left out of the default set.
  catalogue.areas.push_back(make_area("tolvik", shell_commands(), {}));
  return catalogue;
}

// Counts "allow-" and "deny-" entries separately, so the four commands of "core:event" add 8,
// while "core" adds nothing.
std::size_t PermissionCatalogue::permission_count() const {
  std::size_t n = 0;
  for (const auto& a : areas) n += a.permissions.size();
  return n;
}

// Matches the full name only: "core:window" is found, "window" gives nullptr. The pointer refers
// to an element of areas, so it is valid only while this catalogue lives and that vector is not
// changed.
const PermissionArea* PermissionCatalogue::area(std::string_view name) const {
  for (const auto& a : areas)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace config
