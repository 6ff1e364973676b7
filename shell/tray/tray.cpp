/*
 * Builds the tray icon and its menu, keeps their texts and check marks current, and acts on clicks
 * and menu choices. build_tray_icon registers the menu items by id in the shell, then creates and
 * stores the icon; later updates look up the item or icon there and do nothing when it is absent.
 * Those updates run on the main thread while the caller waits. Events go the other way: a callback
 * only queues a UI job, and the job shows or hides the window, switches autostart or quits.
 */
#include "shell/tray/tray.hpp"

#include <fmt/format.h>

#include "shell/autostart.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/ui_worker.hpp"
#include "shell/window/main_window.hpp"

namespace tolvik {
namespace {

constexpr auto kStaleClick = std::chrono::seconds(2);
constexpr auto kHideDebounce = std::chrono::milliseconds(400);

// The items are in display order. Separators are not registered, as they have no id, and
// label_keys covers only the extra entries, not the three built-in ones.
struct BuiltMenu {
  std::vector<tray::MenuItem> items;
  std::vector<std::pair<std::string, tray::MenuItemKind>> registered;
  std::map<std::string, std::string> label_keys;
};

BuiltMenu build_menu_items(Shell& shell, const std::vector<TrayEntry>& extras) {
  BuiltMenu m;
  auto add = [&](std::string id, tray::MenuItemKind kind, std::string label, bool checked = false) {
    // Must come before the next line, which moves id away.
    if (kind != tray::MenuItemKind::Separator) m.registered.emplace_back(id, kind);
    m.items.push_back({std::move(id), kind, std::move(label), true, checked});
  };
  add(kTrayOpenId, tray::MenuItemKind::Plain, translate_with("shell.tray.open", {{"app", shell.app_name}}));
  // With one extra entry the menu reads Open, separator, extra, separator, autostart, Quit; with
  // none, a single separator follows Open.
  if (!extras.empty()) {
    add("", tray::MenuItemKind::Separator, "");
    for (const auto& entry : extras) {
      if (auto* plain = std::get_if<TrayPlainItem>(&entry)) {
        add(plain->id, tray::MenuItemKind::Plain, translate(plain->label_key));
        m.label_keys[plain->id] = plain->label_key;
      } else if (auto* check = std::get_if<TrayCheckItem>(&entry)) {
        add(check->id, tray::MenuItemKind::Check, translate(check->label_key), check->checked);
        m.label_keys[check->id] = check->label_key;
      } else {
        add("", tray::MenuItemKind::Separator, "");
      }
    }
  }
  add("", tray::MenuItemKind::Separator, "");
  add(kTrayAutostartId, tray::MenuItemKind::Check, translate("shell.tray.autostart"),
      read_autostart_state(shell.package_name) == AutostartState::On);
  add(kTrayQuitId, tray::MenuItemKind::Plain, translate("shell.tray.quit"));
  return m;
}

}  // namespace

void build_tray_icon(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  // The entries are taken out under the lock and the menu is built after it is released. The reset
  // matters because moving the vector out would leave the optional still holding an emptied one.
  auto extras = shell.extra_tray_items.with([](std::optional<std::vector<TrayEntry>>& items) {
    auto taken = std::move(items).value_or(std::vector<TrayEntry>{});
    items.reset();
    return taken;
  });

  std::shared_ptr<tray::TrayMenu> menu;
  {
    BuiltMenu built = build_menu_items(shell, extras);
    menu = std::make_shared<tray::TrayMenu>(std::move(built.items));
    shell.tray_items.with([&](std::map<std::string, TrayItemRef>& registry) {
      // Each reference shares ownership of the menu. An id that is already registered is replaced,
      // so with duplicates the last one counts.
      for (const auto& [id, kind] : built.registered)
        registry[id] = TrayItemRef{std::make_shared<TrayMenuItem>(menu, id),
                                   kind == tray::MenuItemKind::Check ? TrayItemKind::Check : TrayItemKind::Plain};
    });
    shell.tray_label_keys.with([&](std::map<std::string, std::string>& keys) {
      for (auto& [id, key] : built.label_keys) keys[id] = key;
    });
  }

  tray::TrayIconAttributes attrs;
  attrs.id = kTrayIconId;
  // Kept to be compared with the current text once the icon is stored.
  const std::string built_with = shell.tooltip.get();
  attrs.tooltip = built_with;
  attrs.menu = menu;
  attrs.menu_on_left_click = false;
  // Without a default icon the tray icon is still created, with no image; an image that can't be
  // converted ends the set-up instead.
  if (const auto& icon = app.context().default_icon) {
    auto image = tray::icon_from_rgba(icon->rgba, static_cast<std::uint32_t>(icon->width),
                                      static_cast<std::uint32_t>(icon->height));
    if (auto* error = std::get_if<std::string>(&image)) {
      log_line(fmt::format("tray error: {}", *error));
      return;
    }
    attrs.icon = std::make_shared<const tray::IconImage>(std::get<tray::IconImage>(std::move(image)));
  }

  // The callbacks and the jobs they queue keep this bare pointer, so the app handle must outlive
  // them.
  fw::AppHandle* a = &app;
  auto made = tray::TrayIcon::create(
      tray::TrayWorker::global(), std::move(attrs), [a](const tray::TrayIconEvent& e) { on_tray_icon_event(*a, e); },
      [a](const std::string& id) { on_tray_menu_event(*a, id); });
  if (auto* error = std::get_if<std::string>(&made)) {
    log_line(fmt::format("tray error: {}", *error));
    return;
  }
  auto icon = std::get<std::shared_ptr<tray::TrayIcon>>(std::move(made));
  // False is no error here: the icon is stored all the same, so later tooltip changes reach it.
  bool added = icon->added();
  shell.tray_icon.set(std::make_shared<TrayIconSlot>(icon));
  // A tooltip set while the add was waited for found no icon to show it on: it is shown now.
  // (Once the icon is stored, set_tray_tooltip reaches it itself.)
  if (std::string now = shell.tooltip.get(); now != built_with) icon->set_tooltip(now);
  // A host that did not take the icon must not read as success: the icon appears when one starts.
  log_line(added ? "tray icon added" : "tray icon added, not shown yet: no tray host answered");
}

void set_tray_tooltip(fw::AppHandle& app, const std::string& text) {
  Shell& shell = get_shell(app);
  // The text is stored before the icon is looked up, while build_tray_icon stores the icon before
  // it reads the text again. Whichever comes first, at least one side sees the other's change, and
  // no tooltip is lost.
  shell.tooltip.set(text);
  auto icon = shell.tray_icon.get();
  if (!icon) return;
  app.run_on_main_and_wait([icon, text] { icon->layer->set_tooltip(text); });
}

std::optional<TrayItemRef> find_tray_item(fw::AppHandle& app, const std::string& item_id) {
  return get_shell(app).tray_items.with(
      [&](std::map<std::string, TrayItemRef>& registry) -> std::optional<TrayItemRef> {
        auto it = registry.find(item_id);
        if (it == registry.end()) return std::nullopt;
        return it->second;
      });
}

void relabel_tray_menu(fw::AppHandle& app, const std::string& item_id, const std::string& text) {
  auto ref = find_tray_item(app, item_id);
  if (!ref || !ref->item) return;
  auto item = ref->item;
  app.run_on_main_and_wait([item, text] { item->menu->set_label(item->id, text); });
}

void tick_tray_autostart(fw::AppHandle& app, bool checked) {
  auto ref = find_tray_item(app, kTrayAutostartId);
  // The id alone is not enough, as an extra entry with the same id could have replaced the item by
  // one without a check mark.
  if (!ref || !ref->item || ref->kind != TrayItemKind::Check) return;
  auto item = ref->item;
  app.run_on_main_and_wait([item, checked] { item->menu->set_checked(item->id, checked); });
}

std::optional<fw::PhysicalRect> tray_icon_rect(fw::AppHandle& app) {
  auto icon = get_shell(app).tray_icon.get();
  if (!icon) return std::nullopt;
  std::optional<fw::PhysicalRect> rect;
  // Capturing the local by reference works only because the call waits for the job to finish.
  app.run_on_main_and_wait([&] { rect = icon->layer->rect(); });
  return rect;
}

void on_tray_icon_event(fw::AppHandle& app, const tray::TrayIconEvent& event) {
  // Only the release of the left button counts, so a press and release pair toggles the window
  // once.
  if (event.kind != tray::TrayIconEvent::Kind::Click || event.button != tray::MouseButton::Left ||
      event.state != tray::ButtonState::Up)
    return;
  // Taken here and not in the job, so time spent in the queue counts towards the click's age.
  auto clicked_at = ui_now();
  fw::AppHandle* a = &app;
  post_ui_job([a, clicked_at] { handle_tray_icon_click(*a, clicked_at); });
}

void on_tray_menu_event(fw::AppHandle& app, const std::string& item_id) {
  fw::AppHandle* a = &app;
  post_ui_job([a, item_id] { on_tray_menu_item(*a, item_id); });
}

void handle_tray_icon_click(fw::AppHandle& app, std::chrono::steady_clock::time_point clicked_at) {
  // The age is cut to whole seconds: a click 1.9 s old counts as 1 and is handled, one 2.0 s old
  // is dropped, so a busy queue doesn't toggle the window long after the click.
  if (std::chrono::duration_cast<std::chrono::seconds>(ui_now() - clicked_at) >= kStaleClick) return;
  auto window = app.get_window(kMainWindowLabel);
  if (!window) {
    show_main_window(app, std::string("tray_icon"));
    return;
  }
  // A minimized window counts as hidden, so a click brings it back.
  if (window->is_visible() && !window->is_minimized()) {
    hide_to_tray(app);
    return;
  }
  auto last = get_shell(app).last_hide.get();
  // A hide 150 ms ago makes this click do nothing, where showing the window would undo what the
  // user meant; after 600 ms the window is shown.
  if (last && ui_now() - *last < kHideDebounce) return;  // the focus loss of this very click hid it
  show_main_window(app, std::string("tray_icon"));
}

void on_tray_menu_item(fw::AppHandle& app, const std::string& item_id) {
  Shell& shell = get_shell(app);
  if (item_id == kTrayAutostartId) {
    // The state is read afresh and not taken from the check mark, which may be out of date. Any
    // state but On is switched on.
    bool on = read_autostart_state(shell.package_name) == AutostartState::On;
    (void)apply_autostart(app, !on, "tray");
  } else if (item_id == kTrayOpenId) {
    show_main_window(app, std::string("tray_menu"));
  } else if (item_id == kTrayQuitId) {
    track_event("app_quit", {{"source", "tray"}});
    app.exit(0);
  } else {
    // The handler is optional; the event is emitted either way, so both may receive the same id.
    if (shell.on_tray_item) shell.on_tray_item(app, item_id);
    app.emit("tolvik://tray", item_id);
  }
}

}  // namespace tolvik
