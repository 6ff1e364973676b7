/*
 * Builds, shows and hides the application's main window from several threads. A show request that
 * finds no window sets show_pending and starts a build on a short-lived thread; whoever clears
 * that flag first, through show_if_pending, carries out the show. Window events end up as queued
 * jobs that lead to hide_to_tray. The Shell holds the flags these paths share, so a request must
 * raise show_pending before it starts the build that reads it.
 */
#include "shell/window/main_window.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "platform/thread.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/settings_store.hpp"
#include "shell/tray/tray.hpp"
#include "shell/ui_worker.hpp"
#include "shell/window/placement.hpp"

namespace tolvik {
namespace {

constexpr std::chrono::milliseconds kShowFallback{3000};

// Guards the test seams below (the fallback's sleep and the clock).
std::mutex g_sleep_mutex;
std::function<void(std::chrono::milliseconds)> g_fallback_sleep;
std::function<std::chrono::steady_clock::time_point()> g_ui_clock;

// The window listener is registered once per application, whatever the number of builds.
struct MainWindowListener {};

// The hint's check-then-set must not let two hides (tolvik-ui and a command task) both notify.
std::mutex g_hint_mutex;

std::atomic<int> g_short_threads{0};

// Runs fn on a detached-style helper thread and counts it in g_short_threads until fn has
// returned. A thread that cannot be started is fatal, not reported to the caller.
void spawn_short_thread(std::function<void()> fn) {
  // Counted before the thread starts, so a wait begun right after this call cannot read 0 while fn
  // has yet to run.
  ++g_short_threads;
  auto started = plat::spawn_thread("", [fn = std::move(fn)] {
    // Counted down even when fn panics, so waiters never hang.
    struct Done {
      ~Done() { --g_short_threads; }
    } done;
    fn();
  });
  if (!started.ok()) {
    --g_short_threads;
    plat::panic("failed to spawn thread");
  }
}

// Copies the replacement under the lock and sleeps after releasing it. Sleeping inside would block
// ui_now for the whole delay, because both use g_sleep_mutex.
void fallback_sleep(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard lock(g_sleep_mutex);
    sleep = g_fallback_sleep;
  }
  if (sleep) sleep(d);
  else std::this_thread::sleep_for(d);
}

void place(fw::AppHandle& app, Shell& shell, fw::Window& window) {
  auto monitor = window.primary_monitor();
  if (!monitor) monitor = window.current_monitor();
  // With no monitor to measure against, the window keeps the position it has.
  if (!monitor) return;
  fw::PhysicalRect outer = window.outer_rect();
  // Stays empty without a tray icon or a known rectangle, and place_main_window then picks the
  // right corner.
  std::optional<std::int32_t> icon_left;
  if (shell.tray_icon.get())
    if (auto rect = tray_icon_rect(app)) icon_left = rect->x;
  auto pos = place_main_window(monitor->work_area, monitor->scale, outer.width, outer.height, icon_left);
  window.set_position(pos.x, pos.y);
}

// Body of the build thread started by ensure_main_window. Both ways out must clear
// window_creating, or no later call could start a build again.
void create_main_window(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  fw::WindowOptions options;
  options.label = kMainWindowLabel;
  options.title = shell.app_name;
  options.url = "index.html";
  options.width = shell.window_width;
  options.height = shell.window_height;
  options.min_width = shell.window_min_width;
  options.min_height = shell.window_min_height;
  options.resizable = shell.window_resizable;
  options.maximizable = false;
  // Created invisible, so show_main_window can place the window before anyone sees it.
  options.visible = false;
  options.skip_taskbar = true;
  auto created = app.create_window(options);
  if (!created) {
    // show_pending is left as it was, so a show that was owed still holds for the next build that
    // succeeds.
    shell.window_creating.store(false);
    log_line(fmt::format("window error: {}", created.error()));
    return;
  }
  auto window = std::move(created.value());
  if (app.state().manage(std::make_shared<MainWindowListener>())) {
    // The listener keeps a raw pointer, so the application handle must outlive it; the same goes
    // for the threads started in this code.
    fw::AppHandle* a = &app;
    app.on_window_event([a](const std::string& label, fw::WindowEvent event) {
      if (label == kMainWindowLabel) on_main_window_event(*a, event);
    });
  }
  // The delay starts once the window exists, not at the request. If show_if_pending has run in the
  // meantime, the flag is already down and the call after the sleep does nothing.
  if (shell.show_pending.get()) {
    fw::AppHandle* a = &app;
    spawn_short_thread([a] {
      fallback_sleep(kShowFallback);
      show_if_pending(*a);
    });
  }
  // Lowered after the window has been created; doing it earlier would let another
  // ensure_main_window start a second build.
  shell.window_creating.store(false);
  log_line("main window created");
}

}  // namespace

bool wait_for_short_threads_for_tests(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The count is tested before the deadline, so a limit of 0 still returns true when no thread is
  // running.
  while (g_short_threads.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::chrono::steady_clock::time_point ui_now() {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lock(g_sleep_mutex);
    clock = g_ui_clock;
  }
  // Called without the lock held, so a replacement clock may itself use the setters without
  // deadlocking on g_sleep_mutex.
  return clock ? clock() : std::chrono::steady_clock::now();
}

void set_ui_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(g_sleep_mutex);
  g_ui_clock = std::move(clock);
}

void set_show_fallback_sleep_for_tests(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(g_sleep_mutex);
  g_fallback_sleep = std::move(sleep);
}

void show_main_window(fw::AppHandle& app, const std::optional<std::string>& reason) {
  Shell& shell = get_shell(app);
  auto window = app.get_window(kMainWindowLabel);
  if (!window) {
    // Reads the old value and raises the flag in one step, so requests during a build count as one
    // opening. With "launch" followed by "tray_icon" before the window exists, only "launch" is
    // tracked.
    bool was_pending = shell.show_pending.with([](bool& pending) {
      bool old = pending;
      pending = true;
      return old;
    });
    if (reason && !was_pending) track_window_opened(app, *reason);
    // Must follow the raised flag: create_main_window looks at show_pending once, and a fast build
    // could otherwise miss this request.
    ensure_main_window(app);
    return;
  }
  window->unminimize();
  // A window already on screen is neither counted nor moved again; it only gets the focus.
  if (!window->is_visible()) {
    if (reason) track_window_opened(app, *reason);
    place(app, shell, *window);
  }
  window->show();
  window->set_focus();
  app.emit("tolvik://visible", true);
}

void ensure_main_window(fw::AppHandle& app) {
  if (app.get_window(kMainWindowLabel)) return;
  Shell& shell = get_shell(app);
  // The exchange lets a single caller through: the one that saw false builds, the others return.
  if (shell.window_creating.exchange(true)) return;
  fw::AppHandle* a = &app;
  spawn_short_thread([a] { create_main_window(*a); });
}

void show_if_pending(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  // Taking and clearing the flag in one step keeps the `ready` command and the fallback thread
  // from both showing the window.
  bool owed = shell.show_pending.with([](bool& pending) {
    bool old = pending;
    pending = false;
    return old;
  });
  // Passes no reason because show_main_window already tracked the opening when it raised the flag.
  if (owed) show_main_window(app, std::nullopt);
}

void hide_to_tray(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  auto window = app.get_window(kMainWindowLabel);
  // last_hide and the event change only when a visible window really goes away, so a repeated hide
  // does not move the timestamp.
  if (window && window->is_visible()) {
    window->hide();
    shell.last_hide.set(ui_now());
    app.emit("tolvik://visible", false);
  }
  // Leaves before the hint is marked as shown, so it is still due on a hide after consent.
  if (!has_current_consent(app)) return;
  {
    std::lock_guard lock(g_hint_mutex);
    if (settings_get(*shell.settings, kTrayHintShownKey)) return;
    settings_set(*shell.settings, kTrayHintShownKey, true);
  }
  notify_async(app, translate_with("shell.notify.stillRunning.title", {{"app", shell.app_name}}),
               translate("shell.notify.stillRunning.body"));
}

void hide_if_minimized(fw::AppHandle& app) {
  auto window = app.get_window(kMainWindowLabel);
  // Checked again here because the job runs later than the event, and the window may have been
  // restored by then.
  if (!window || !window->is_minimized()) return;
  window->unminimize();
  hide_to_tray(app);
}

void on_main_window_event(fw::AppHandle& app, fw::WindowEvent event) {
  fw::AppHandle* a = &app;
  switch (event) {
    case fw::WindowEvent::CloseRequested: post_ui_job([a] { hide_to_tray(*a); }); break;
    case fw::WindowEvent::Unfocused:
      // Before consent a focus loss leaves the window open, while close and minimise hide it
      // regardless. Setting the variable to any value, even an empty one, turns this hiding off.
      if (has_current_consent(app) && std::getenv(kNoAutohideEnv) == nullptr) post_ui_job([a] { hide_to_tray(*a); });
      break;
    case fw::WindowEvent::Minimized: post_ui_job([a] { hide_if_minimized(*a); }); break;
    default: break;
  }
}

void track_window_opened(fw::AppHandle& app, const std::string& reason) {
  // The counter rises with or without consent; the event carries the consent state as a field.
  get_shell(app).window_opens.fetch_add(1);
  track_event("window_opened", {{"source", reason}, {"consented", has_current_consent(app)}});
}

bool has_current_consent(fw::AppHandle& app) {
  auto shell = try_get_shell(app);
  return shell && current_consent(*shell->consent).has_value();
}

void notify_async(fw::AppHandle& app, const std::string& title, const std::string& body) {
  fw::AppHandle* a = &app;
  // Title and body are captured by copy, since the caller's strings may be gone before the thread
  // runs.
  spawn_short_thread([a, title, body] { (void)a->notify(title, body); });
}

}  // namespace tolvik
