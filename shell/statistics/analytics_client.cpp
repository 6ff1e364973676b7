/*
 * Gathers usage events in memory and keeps them, with the remembered state, ready for sending and
 * saving. An event passes the daily cap, is merged with the common properties, stamped and pushed
 * onto the queue. A sender copies events from the front, and removes them in a second call once
 * their fate is known. The wake flag links the two sides: tracking a priority event raises it, and
 * the waiting sender takes it.
 */
#include "shell/statistics/analytics_client.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "shell/log/clock.hpp"
#include "shell/statistics/uuid_text.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

namespace statistics {

bool is_priority_event(const std::string& name) {
  static constexpr std::array<std::string_view, 8> kPriority = {
      "app_first_run",     "consent_shown", "consent_accepted", "consent_declined",
      "uninstall_started", "$identify",     "crash_detected",   "app_quit"};
  for (auto p : kPriority)
    if (p == name) return true;
  return false;
}

std::string utc_iso_timestamp(std::uint64_t secs) {
  std::string text = format_utc_time(secs);
  auto blank = text.find(' ');
  if (blank != std::string::npos) text[blank] = 'T';
  return text;
}

std::string event_timestamp(std::int64_t unix_ms) {
  // A negative time would turn into a huge number in the unsigned cast below and give a negative
  // remainder.
  if (unix_ms < 0) unix_ms = 0;
  std::string text = utc_iso_timestamp(static_cast<std::uint64_t>(unix_ms / 1000));
  text.pop_back();  // the "Z"
  // For 1234 ms the whole second gives "1970-01-01T00:00:01" once the "Z" is off, and the
  // remainder 234 adds ".234Z". The padding to three digits keeps 7 ms as ".007Z".
  unsigned ms = static_cast<unsigned>(unix_ms % 1000);
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03uZ", ms);
  return text + tail;
}

std::string local_date_of(std::int64_t unix_ms) {
  std::uint64_t secs = unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms / 1000);
  return format_date(local_date(secs));
}

}  // namespace statistics

AnalyticsClient::Clock AnalyticsClient::Clock::system() {
  return Clock{[] {
                 timespec ts{};
                 ::clock_gettime(CLOCK_REALTIME, &ts);
                 return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
               },
               [] { return std::chrono::steady_clock::now(); }};
}

AnalyticsClient::AnalyticsClient(Setup setup)
    : host_(std::move(setup.host)),
      api_key_(std::move(setup.api_key)),
      install_id_(std::move(setup.install_id)),
      data_folder_(std::move(setup.data_folder)),
      clock_(std::move(setup.clock)),
      queue_(std::move(setup.queue)),
      common_(std::move(setup.common_properties)),
      state_(std::move(setup.state)) {}

bool AnalyticsClient::within_daily_cap(const std::string& name, const std::string& today) {
  // Look-up and count happen in one locked step, so two threads can't both take the last place of
  // the day.
  return daily_counts_.with([&](std::map<std::string, DailyCount>& counts) {
    auto it = counts.find(name);
    if (it == counts.end()) {
      // An entry of another date counts as no entry, so dropping those keeps every count; only a
      // day with more names than the table holds loses events, which bounds its memory.
      if (counts.size() >= statistics::kDailyNamesLimit)
        std::erase_if(counts, [&](const auto& entry) { return entry.second.date != today; });
      if (counts.size() >= statistics::kDailyNamesLimit) return false;
      it = counts.emplace(name, DailyCount{}).first;
    }
    DailyCount& entry = it->second;
    // A new entry has an empty date, so the first event of a name takes this path too and starts
    // at 1.
    if (entry.date != today) {
      entry = DailyCount{today, 1};
      return true;
    }
    // The count stops at 201: the 200th event of the day passes, the 201st is refused, and later
    // ones leave the number alone, so it can't overflow.
    if (entry.count < statistics::kDailyCap + 1) ++entry.count;
    return entry.count <= statistics::kDailyCap;
  });
}

void AnalyticsClient::track(const std::string& name, const nlohmann::json& properties) {
  // One clock reading serves both the cap's date and the event's timestamp, so they describe the
  // same moment.
  std::int64_t now_ms = clock_.unix_ms();
  if (!within_daily_cap(name, statistics::local_date_of(now_ms))) return;
  nlohmann::json merged = common_properties();
  // Properties that are not an object, such as null, add nothing; the event is still queued with
  // the common ones.
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) merged[it.key()] = it.value();
  }
  nlohmann::json event = nlohmann::json::object();
  event["distinct_id"] = install_id_;
  event["event"] = name;
  event["properties"] = std::move(merged);
  event["timestamp"] = statistics::event_timestamp(now_ms);
  event["uuid"] = statistics::new_uuid_v4();
  queue_.with([&](statistics::EventQueue& q) { statistics::push_event(q, std::move(event)); });
  // The wake comes after the push, so a sender it rouses finds the event in the queue.
  if (statistics::is_priority_event(name)) wake();
}

void AnalyticsClient::set_common_property(const std::string& key, nlohmann::json value) {
  common_.with([&](nlohmann::json& common) { common[key] = std::move(value); });
}

nlohmann::json AnalyticsClient::common_properties() { return common_.get(); }

void AnalyticsClient::wake() {
  {
    // The flag changes under the mutex the waiter tests it with; otherwise the notification could
    // fall between its test and its sleep and be lost.
    std::lock_guard lock(wake_mutex_);
    wake_flag_ = true;
  }
  wake_cv_.notify_all();
}

void AnalyticsClient::wait_for_wake(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wake_mutex_);
  // The end is fixed once, so a spurious wake-up resumes the wait without lengthening it. A flag
  // raised before the call skips the wait altogether.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!wake_flag_) {
    if (wake_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  // Several wake() calls before this point count as one. That loses nothing, as the queue holds
  // the work, not the flag.
  wake_flag_ = false;
}

bool AnalyticsClient::wake_pending() {
  std::lock_guard lock(wake_mutex_);
  return wake_flag_;
}

void AnalyticsClient::mark_instant(const std::string& name) {
  auto now = clock_.steady();
  // Marking a name again restarts its time.
  instants_.with([&](auto& instants) { instants[name] = now; });
}

std::optional<std::uint64_t> AnalyticsClient::seconds_since(const std::string& name) {
  auto now = clock_.steady();
  return instants_.with([&](auto& instants) -> std::optional<std::uint64_t> {
    auto it = instants.find(name);
    if (it == instants.end()) return std::nullopt;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
    return static_cast<std::uint64_t>(secs < 0 ? 0 : secs);
  });
}

AnalyticsState AnalyticsClient::state_snapshot() { return state_.get(); }

void AnalyticsClient::update_state(const std::function<void(AnalyticsState&)>& change) {
  // The change runs under the state's lock, so it must not call back into state_snapshot(),
  // update_state() or save_state(), which ask for the same lock.
  state_.with([&](AnalyticsState& s) { change(s); });
}

void AnalyticsClient::save_state() {
  // Without this lock, a slower save could put its older copy over a newer one. The state's own
  // lock is held only for the copy, so updates don't wait for the disk.
  std::lock_guard serial(save_lock_);
  AnalyticsState copy = state_.get();
  // Saved several times on the way to the first window: an unchanged state costs nothing, a
  // changed one is in place at once and flushed off the caller's thread.
  (void)write_file_if_changed(data_folder_ / "analytics-state.json", statistics::analytics_state_text(copy),
                              Durability::Soon);
}

std::vector<nlohmann::json> AnalyticsClient::front_events(std::size_t n) {
  return queue_.with([&](statistics::EventQueue& q) {
    std::size_t count = std::min(n, q.events.size());
    return std::vector<nlohmann::json>(q.events.begin(), q.events.begin() + static_cast<std::ptrdiff_t>(count));
  });
}

void AnalyticsClient::drop_front(std::size_t n) {
  queue_.with([&](statistics::EventQueue& q) {
    // Removal goes by count, not by identity, so no other sender may remove events between
    // front_events() and this call; send_batches() holds the send lock across both.
    std::size_t count = std::min(n, q.events.size());
    q.events.erase(q.events.begin(), q.events.begin() + static_cast<std::ptrdiff_t>(count));
    q.changed = true;
  });
}

statistics::EventQueue AnalyticsClient::queue_snapshot() { return queue_.get(); }

void AnalyticsClient::save_queue() {
  // The file is written under the queue lock, so it always shows one consistent queue.
  queue_.with([&](statistics::EventQueue& q) {
    if (!q.changed) return;
    // A false result is the success case here, so the mark is cleared only once the file is
    // written.
    if (!write_file_atomic(data_folder_ / "analytics-queue.json", statistics::queue_text(q))) q.changed = false;
  });
}

}  // namespace tolvik
