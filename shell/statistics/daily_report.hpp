// The daily activity report: one daily_active event per local date on which the app runs,
// from the thread tolvik-daily (a pass 120 s after the start, then every 600 s). The date of
// the last one is kept in the state, so a restart on the same date sends no second one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "shell/statistics/analytics_client.hpp"

namespace tolvik::statistics {

inline constexpr std::chrono::seconds kDailyFirstPass{120};
inline constexpr std::chrono::seconds kDailyPassInterval{600};

// What one pass reports; counters are taken (and reset) when the facts are gathered.
struct DailyFacts {
  bool consented = false;
  std::string sharing_state = "off";
  std::uint64_t sharing_state_changes = 0;
  std::uint64_t sharing_flaps = 0;
  std::uint64_t owner_handovers = 0;
  std::optional<std::int64_t> sdk_status_code;
  std::optional<std::string> sharing_owner_app;
  std::uint64_t sharing_seconds = 0;
  std::string autostart_state = "off";
  std::optional<bool> autostart_wanted;
  std::uint64_t uptime_secs = 0;
  std::optional<std::uint64_t> app_ram_bytes;
  std::optional<bool> has_battery;
  std::uint64_t window_opens = 0;
  std::uint64_t now_secs = 0;
  std::uint64_t system_uptime_ms = 0;
  nlohmann::json app_properties;  // the app's hook; used only when it is an object
};

// The event's properties; the app's own keys replace the shell's.
nlohmann::json daily_properties(const DailyFacts& facts, const std::string& today, std::uint64_t installed_at);

// One pass: nothing when today's event went out already; else gathers the facts, queues the
// event, stores and saves the date and wakes the sender. True when an event was queued.
bool daily_pass(AnalyticsClient& client, const std::string& today, const std::function<DailyFacts()>& gather);

// The facts of the running shell (counters taken and reset).
DailyFacts gather_daily_facts(fw::AppHandle& app);

// Body of tolvik-daily; never returns.
void daily_activity_loop(fw::AppHandle& app);

}  // namespace tolvik::statistics
