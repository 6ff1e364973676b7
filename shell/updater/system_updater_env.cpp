/*
 * Connects the update cycle to the system. Most calls pass straight on to the app, the log, the
 * statistics or the update helper. Sleeps and the idle threshold are shortened by a divisor from
 * the build settings, while the clocks run at real speed. Both ways of ending the process, after
 * an installer start and for a relaunch, go through exit_success.
 */
#include "shell/updater/system_updater_env.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/build_settings.hpp"
#include "framework/update/update_helper.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/sharing/user_activity.hpp"
#include "shell/shell.hpp"
#include "shell/updater/server_check.hpp"

namespace tolvik {

namespace {

// Read once. Text that is not a number, or a zero, gives 1, so the divisions below cannot divide
// by zero. With 60, a sleep of 600 s takes 10 s and an idle threshold of 180 s becomes 3 s.
std::uint64_t time_divisor() {
  static const std::uint64_t divisor = [] {
    auto value = plat::parse_unsigned_decimal(config::build_settings().update_time_divisor);
    return value && *value > 0 ? *value : std::uint64_t{1};
  }();
  return divisor;
}

// _Exit runs no destructors or exit handlers, so threads still at work do not lose their statics.
// It need not flush stdio either, so the exit record and the flush must come before it.
[[noreturn]] void exit_success() {
  write_exit_record(0);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

timespec SystemUpdaterEnv::realtime() {
  timespec now{};
  // A failed read gives -1 seconds, which cannot be mistaken for a current time.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now = timespec{-1, 0};
  return now;
}

std::uint64_t SystemUpdaterEnv::now_unix() { return now_unix_secs(); }

std::chrono::steady_clock::time_point SystemUpdaterEnv::monotonic() { return std::chrono::steady_clock::now(); }

void SystemUpdaterEnv::sleep(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration / time_divisor());
}

std::string SystemUpdaterEnv::local_date() { return local_date_text(); }

std::filesystem::path SystemUpdaterEnv::data_folder() { return data_dir(app_); }

std::string SystemUpdaterEnv::running_version() { return app_context(app_).version; }

CheckOutcome SystemUpdaterEnv::check_servers() { return tolvik::check_servers(app_, channel_); }

std::optional<std::string> SystemUpdaterEnv::user_busy_reason(std::uint64_t idle_threshold) {
  return tolvik::user_busy_reason(app_, idle_threshold / time_divisor());
}

std::variant<std::string, fw::update::UpdateError> SystemUpdaterEnv::download(const UpdateOffer& offer) {
  return fw::update::download(offer.update);
}

std::optional<fw::update::UpdateError> SystemUpdaterEnv::verify(const UpdateOffer& offer,
                                                                const std::string& installer) {
  return fw::update::verify(offer.update, installer);
}

InstallResult SystemUpdaterEnv::install(const UpdateOffer& offer, const std::string& installer) {
  auto launch = fw::update::default_install_launch();
  // Makes the helper end the process through the function above, so that the exit record is
  // written.
  launch.exit_success = [] { exit_success(); };
  // Coming back from install means the process was not ended, so started is false here whatever
  // the error says.
  return InstallResult{false, fw::update::install(offer.update, installer, launch)};
}

void SystemUpdaterEnv::track(const std::string& event, const nlohmann::ordered_json& properties) {
  track_event(event, properties);
}

void SystemUpdaterEnv::log(const std::string& line) { log_line(line); }

bool SystemUpdaterEnv::installer_launched() { return tolvik::installer_launched.load(); }

void SystemUpdaterEnv::flush_analytics(std::chrono::milliseconds budget) { flush_analytics_on_exit(budget); }

// Starts a detached copy that is given this process's id, then exits. The exit follows even when
// the executable's path is unknown or the start fails, so callers must not count on a return.
void SystemUpdaterEnv::relaunch_and_exit() {
  std::string exe = plat::current_executable();
  if (!exe.empty()) {
    plat::SpawnOptions options;
    options.detached = true;
    options.quiet = true;
    (void)plat::spawn_process({exe, "--autostart", "--relaunch-after=" + std::to_string(::getpid())}, options);
  }
  exit_success();
}

}  // namespace tolvik
