// The shell's run events: Ready arms the crash reporting, starts the watchdog, adds the tray
// icon and opens (or defers) the main window; Exit marks the end as expected and winds down.
#include "shell/run_events.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/flush_queue.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/log/app_log.hpp"
#include "shell/run_events_steps.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/startup/startup_mode.hpp"
#include "shell/test_triggers.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/main_window.hpp"

namespace tolvik {

namespace {

std::atomic<bool> g_watchdog_started{false};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void on_ready(fw::AppHandle& app) {
  log_line("ready");
  if (env("TOLVIK_TEST_EXIT_TRACE")) set_exit_trace_path(data_folder() / "exit-trace.txt");
  if (!env("TOLVIK_TEST_NO_EXIT_GUARD")) exit_guard_armed.store(true);
  // The guard and the watchdog relaunch this process's own executable: a handle that stands for
  // another program (a test's fake application) gets neither.
  bool own_program = app.executable_path() == plat::current_executable();
  if (own_program) arm_exit_guard_handler();

  if (!g_watchdog_started.exchange(true)) {
    fw::AppHandle* handle = &app;
    if (own_program) {
      // The probe is a job posted to the main loop, which is always there once Ready runs.
      watchdog_heartbeat.store(now_unix_ms());
      prepare_watchdog_on_main_thread();
      auto stats = parse_watchdog_stats(env("TOLVIK_WATCHDOG_STATS"));
      (void)plat::spawn_thread("tolvik-watchdog", [handle, stats] { watchdog_loop(*handle, stats); });
    }

    if (env("TOLVIK_TEST_PANIC") == std::optional<std::string>("hang") && !has_restarted_flag()) {
      std::uint64_t delay = parse_trigger_delay(env("TOLVIK_TEST_PANIC_AFTER"));
      log_line("test trigger hang armed, blocks the main thread in " + std::to_string(delay) + " s");
      (void)plat::spawn_thread("tolvik-test-hang", [handle, delay] { arm_test_hang(*handle, delay); });
    }
  }

  build_tray_icon(app);

  Shell& shell = get_shell(app);
  if (shell.launched_from_autostart && current_consent(*shell.consent)) {
    shell.show_pending.set(false);
    log_line("main window deferred until opened");
    return;
  }
  if (shell.show_pending.get()) track_window_opened(app, "launch");
  ensure_main_window(app);
}

void wind_down(fw::AppHandle& app) {
  auto shell = try_get_shell(app);
  if (!shell) return;
  stop_sharing(shell->sharing);
  track_event("app_exited", {{"uptime_min", uptime_minutes(shell->started_at, std::chrono::steady_clock::now())}});
  flush_analytics_on_exit(std::chrono::milliseconds(1500));
  (void)plat::flush_queued(std::chrono::milliseconds(1000));
  std::error_code ec;
  std::filesystem::remove(shell->data_folder / "running.marker", ec);
}

void on_exit(fw::AppHandle& app) {
  app_exiting.store(true);
  exit_expected.store(true);
  wind_down(app);
  // The handle goes once the run has ended; the watchdog must not reach it after this.
  detach_watchdog_from_app();
}

}  // namespace

void on_run_event(fw::AppHandle& app, fw::RunEvent event) {
  switch (event) {
    case fw::RunEvent::Ready: on_ready(app); return;
    case fw::RunEvent::Exit: on_exit(app); return;
    default: return;
  }
}

}  // namespace tolvik
