// What the shell uses of telemetry: usage statistics, install confirmation, crash records,
// exit flags, the exit trace, the watchdog and the test faults. Callers reach telemetry
// through these operations only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "platform/poison_mutex.hpp"
#include "shell/statistics/analytics_client.hpp"
#include "shell/crash_log.hpp"  // data_folder, restarts_path, read_restarts, is_crash_loop, capture_stack

namespace tolvik {

// The process-wide usage-statistics client (shell/statistics/), or null while statistics are
// off: a blank project key, or before report_startup (or the uninstall report) created it.
AnalyticsClient* analytics_client();

// Queues one event; returns at once; does nothing while no client exists.
void track_event(const std::string& name, const nlohmann::ordered_json& properties);
// Writes the client's AnalyticsState to "analytics-state.json"; nothing without a client.
void save_analytics_state();
// A copy of the state; none without a client.
std::optional<AnalyticsState> analytics_state_snapshot();
// Runs the change under the state lock (callers save afterwards); nothing without a client.
void update_analytics_state(const std::function<void(AnalyticsState&)>& change);
// Every later event carries the property; nothing without a client.
void set_common_property(const std::string& name, const nlohmann::ordered_json& value);
// Stores the instant an event was shown (for "consent_shown").
void mark_consent_shown(const std::string& event_name);
// Whole seconds since "consent_shown" was marked; none without a client or an instant.
std::optional<std::uint64_t> seconds_since_consent_shown();
// Wakes the sender so queued events leave at once.
void wake_analytics_sender();
// A last send within budget, then the queue and state saves; returns at once without a client.
// Every planned end of the process calls it (quit 1.5 s, updater 1.5 s, uninstall 2.3 s).
void flush_analytics_on_exit(std::chrono::milliseconds budget);

// The start-up statistics (statistics on only): writes "running.marker" (this process's id)
// after checking for a leftover one, creates the client, queues the start events and starts
// tolvik-daily.
void report_startup(fw::AppHandle& app, const std::string& identifier, bool fresh, bool crash_loop);

// The uninstall-report mode: never returns (exit code 0).
[[noreturn]] void run_uninstall_report(bool silent, bool reinstall, const std::string& app_id,
                                       const std::string& identifier, const std::string& product_site);

// Install confirmation. The flags are process-wide; set-up and accept_consent use them.
extern std::atomic<bool> consent_wake_sent;
extern std::atomic<bool> install_confirmation_running;
void wake_install_confirmation();
// Body of the thread tolvik-workink; clears install_confirmation_running when it ends.
void install_confirmation_worker(fw::AppHandle& app, std::filesystem::path data_folder, std::string identifier,
                                 std::string app_id);

// Exit flags, only ever set to true.
extern std::atomic<bool> exit_guard_armed;
extern std::atomic<bool> exit_expected;
extern std::atomic<bool> app_exiting;
extern std::atomic<bool> installer_launched;

// Starts the program's own executable with "--autostart", "--restarted" and
// "--relaunch-after=<this pid>" after withdrawing the restart registration; failures ignored.
void relaunch_hidden();

// The current time as Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();

// The exit trace: the Ready event stores the path once; each write appends the bytes.
void set_exit_trace_path(const std::filesystem::path& path);
void write_exit_trace(std::string_view bytes);

// Body of tolvik-watchdog (started once at Ready). stats_interval: answer-time statistics.
void watchdog_loop(fw::AppHandle& app, std::optional<std::uint64_t> stats_interval);
// The heartbeat the main thread refreshes (Unix ms).
extern std::atomic<std::uint64_t> watchdog_heartbeat;

// Body of tolvik-test-trigger: sleeps delay, then causes the named fault.
void fire_test_trigger(const std::string& value, std::uint64_t delay_secs);

}  // namespace tolvik
