/*
 * Queues a daily_active event when the local date differs from the one saved in the state. The
 * loop runs daily_pass, which checks the date, then calls back for the facts, turns them into
 * properties, queues the event and saves the new date. Gathering is passed in as a function
 * because it resets the shell's counters: run on a pass that sends nothing, it would throw those
 * counts away. The counters therefore cover the time since the previous gathering.
 */
#include "shell/statistics/daily_report.hpp"

#include <thread>

#include "platform/system_info.hpp"
#include "shell/autostart.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/statistics/common_properties.hpp"

namespace tolvik::statistics {

namespace {

template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

nlohmann::json daily_properties(const DailyFacts& f, const std::string& today, std::uint64_t installed_at) {
  // Any state other than off and delegated counts as owning, so a newly added state does too
  // unless it is excluded here.
  bool owner = f.sharing_state != sharing_state::kOff && f.sharing_state != sharing_state::kDelegated;
  // The divisions drop the remainder: 119 sharing seconds give 1 minute. The shift by 20 turns
  // bytes into MiB. Days since the install are guarded because both times are unsigned: with a
  // clock set before installed_at the subtraction would wrap to a huge number.
  nlohmann::json p = {{"consented", f.consented},
                      {"sharing_state", f.sharing_state},
                      {"sharing_state_changes", f.sharing_state_changes},
                      {"sharing_flaps", f.sharing_flaps},
                      {"owner_handovers", f.owner_handovers},
                      {"sdk_status_code", or_null(f.sdk_status_code)},
                      {"is_sharing_owner", owner},
                      {"sharing_owner_app", or_null(f.sharing_owner_app)},
                      {"sharing_minutes", f.sharing_seconds / 60},
                      {"autostart_state", f.autostart_state},
                      {"autostart_wanted", or_null(f.autostart_wanted)},
                      {"uptime_min", f.uptime_secs / 60},
                      {"app_ram_mb", f.app_ram_bytes ? nlohmann::json(*f.app_ram_bytes >> 20) : nlohmann::json()},
                      {"has_battery", or_null(f.has_battery)},
                      {"window_opens", f.window_opens},
                      {"days_since_install", f.now_secs > installed_at ? (f.now_secs - installed_at) / 86400 : 0},
                      {"system_uptime_h", f.system_uptime_ms / 3'600'000},
                      {"$set", {{"last_active_date", today}, {"sharing_state", f.sharing_state}}}};
  // The app's keys go in last and replace whole values, so an app "$set" takes the place of the
  // one above and is not merged with it. The default null is skipped.
  if (f.app_properties.is_object()) {
    for (auto it = f.app_properties.begin(); it != f.app_properties.end(); ++it) p[it.key()] = it.value();
  }
  return p;
}

bool daily_pass(AnalyticsClient& client, const std::string& today, const std::function<DailyFacts()>& gather) {
  AnalyticsState s = client.state_snapshot();
  // The dates are compared for equality, not order, so a clock set back to another date also
  // counts as a new day.
  if (s.last_daily == today) return false;
  client.track("daily_active", daily_properties(gather(), today, s.installed_at));
  // Only the date is changed, inside the client's current state; writing the snapshot back could
  // undo changes made since it was taken. The save makes the date survive a restart.
  client.update_state([&](AnalyticsState& state) { state.last_daily = today; });
  client.save_state();
  // daily_active is no priority event; it still goes out at once.
  client.wake();
  return true;
}

DailyFacts gather_daily_facts(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  DailyFacts f;
  f.consented = current_consent(*shell.consent).has_value();
  SdkInfo info = sdk_info(shell.sharing);
  // An empty state is reported as off, so the owner test in daily_properties treats it as not
  // owning.
  f.sharing_state = info.state.empty() ? sharing_state::kOff : info.state;
  f.sharing_owner_app = info.owner;
  // Reading and clearing are one step, so an increment from another thread is counted either now
  // or in the next report. A separate read and store could lose it.
  f.sharing_state_changes = shell.sharing.changes.exchange(0);
  f.sharing_flaps = shell.sharing.flaps.exchange(0);
  f.owner_handovers = shell.sharing.handovers.exchange(0);
  f.sharing_seconds = shell.sharing.sharing_seconds.exchange(0);
  f.sdk_status_code = shell.sharing.last_status_code.get();
  f.autostart_state = autostart_state_text(read_autostart_state(shell.package_name));
  auto wanted = settings_get(*shell.settings, kAutostartWantedKey);
  // A missing or non-boolean setting leaves the value empty, which is reported as null and not as
  // false.
  if (wanted && wanted->is_boolean()) f.autostart_wanted = wanted->get<bool>();
  // The steady clock keeps the uptime right when the wall clock is changed.
  f.uptime_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shell.started_at).count());
  f.app_ram_bytes = plat::process_working_set_bytes();
  f.has_battery = system_has_battery();
  f.window_opens = shell.window_opens.exchange(0);
  f.now_secs = now_unix_secs();
  f.system_uptime_ms = plat::system_uptime_ms();
  // The hook is optional; without it app_properties stays null and adds nothing.
  if (shell.analytics_properties) f.app_properties = nlohmann::json(shell.analytics_properties(app));
  return f;
}

void daily_activity_loop(fw::AppHandle& app) {
  std::this_thread::sleep_for(kDailyFirstPass);
  while (true) {
    // The client is looked up on each pass, so one that is set up later is picked up. Without one
    // the facts are not gathered and the counters keep adding up.
    if (AnalyticsClient* client = analytics_client())
      daily_pass(*client, local_date_text(), [&] { return gather_daily_facts(app); });
    // The interval bounds how long after midnight a new date is noticed, about ten minutes while
    // the computer is awake.
    std::this_thread::sleep_for(kDailyPassInterval);
  }
}

}  // namespace tolvik::statistics
