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
#include "shell/crash/crash_records.hpp"  // data_folder, restarts_path, read_restarts, is_crash_loop, capture_stack
#include "shell/exit_guard.hpp"
#include "shell/relaunch.hpp"
#include "shell/statistics/analytics_client.hpp"
#include "shell/test_faults.hpp"
#include "shell/watchdog.hpp"
#include "shell/workink/wake.hpp"
#include "shell/workink/worker.hpp"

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

// Install confirmation (shell/workink/), the exit flags and trace (shell/exit_guard.hpp), the
// relaunch (shell/relaunch.hpp), the watchdog (shell/watchdog.hpp), the test faults
// (shell/test_faults.hpp): included above.
using workink::consent_wake_sent;
using workink::wake_install_confirmation;

}  // namespace tolvik
