// The battery app's services joined to the real shell, clock and system.
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/app_services.hpp"
#include "app/child_process.hpp"
#include "framework/runtime.hpp"
#include "platform/battery/sysfs_battery.hpp"
#include "platform/process.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/storage/settings_store.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/main_window.hpp"

namespace kalvora {
namespace {

// Builds the date from the broken-down time, whose years count from 1900 and months from 0:
// tm_year 126, tm_mon 2 and tm_mday 9 give 2026-03-09.
std::chrono::year_month_day today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own tm, where localtime would hand out a buffer shared between threads.
  localtime_r(&now, &tm);
  return std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
         std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace

// The lambdas hold no state: those that work on an app get its handle at call time, so the table
// can be filled before a shell exists.
std::shared_ptr<AppServices> make_app_services() {
  auto s = std::make_shared<AppServices>();
  s->clock.unix_secs = [] { return tolvik::now_unix_secs(); };
  s->clock.local_today = today_local;
  // Monotonic, so a change of the system time between two readings cannot distort an interval.
  s->clock.steady_now = [] { return std::chrono::steady_clock::now(); };
  s->clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s->text.translate = [](const std::string& key) { return tolvik::translate(key); };
  s->text.translate_with = [](const std::string& key, const TextParams& params) {
    return tolvik::translate_with(key, params);
  };
  s->has_current_consent = [](fw::AppHandle& app) { return tolvik::has_current_consent(app); };
  s->notify = [](fw::AppHandle& app, const std::string& title, const std::string& body) {
    tolvik::notify_async(app, title, body);
  };
  s->set_tray_tooltip = [](fw::AppHandle& app, const std::string& text) { tolvik::set_tray_tooltip(app, text); };
  s->settings_get = [](fw::AppHandle& app, const std::string& key) -> std::optional<nlohmann::json> {
    auto shell = tolvik::try_get_shell(app);
    // The handle may have no shell behind it; the setting then reads as nullopt instead of a null
    // result being dereferenced.
    if (!shell) return std::nullopt;
    return tolvik::settings_get(*shell->settings, key);
  };
  s->data_dir = [](fw::AppHandle& app) { return tolvik::data_dir(app); };
  s->track_event = [](const std::string& name, const nlohmann::ordered_json& props) {
    tolvik::track_event(name, props);
  };
  s->log_error = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  s->make_battery_source = []() -> std::unique_ptr<plat::battery::BatterySource> {
    return std::make_unique<plat::battery::SysfsBatterySource>();
  };
  s->report_program = [](fw::AppHandle& app) {
    std::filesystem::path exe = app.executable_path();
    // Falls back to the platform's answer if the handle has no path. Only the folder is kept:
    // /opt/kalvora/bin/app gives /opt/kalvora/bin/powercfg.
    if (exe.empty()) exe = plat::current_executable();
    // Beside our own executable, never through PATH or the working folder.
    return exe.parent_path() / "powercfg";
  };
  // Called here, unlike the lambdas around it: the field keeps what the call returns.
  s->spawn_child = posix_spawn_child();
  s->spawn_task = [](std::function<void()> fn) { fw::spawn_task(std::move(fn)); };
  s->spawn_blocking = [](std::function<void()> fn) { fw::spawn_blocking(std::move(fn)); };
  return s;
}

}  // namespace kalvora
