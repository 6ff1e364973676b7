// The usage-statistics client: the install's identity, the common properties, the per-name
// daily cap, the event queue and the remembered state. One lives in the process-wide slot
// (analytics_service.hpp); tests build their own with an injected clock.
//
// Thread-safe: every table has its own lock and no operation holds two of them. track() does
// no input or output; files are written only by save_queue() and save_state().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/poison_mutex.hpp"
#include "shell/statistics/analytics_state.hpp"
#include "shell/statistics/event_queue.hpp"

namespace tolvik {

class AnalyticsClient {
 public:
  // Where the client's times come from; tests replace both.
  struct Clock {
    std::function<std::int64_t()> unix_ms;  // may be negative (a clock before 1970)
    std::function<std::chrono::steady_clock::time_point()> steady;
    static Clock system();
  };

  struct Setup {
    std::string host;     // ingest origin, no trailing "/"
    std::string api_key;  // trimmed project key
    std::string install_id;
    std::filesystem::path data_folder;
    statistics::EventQueue queue;
    AnalyticsState state;
    nlohmann::json common_properties = nlohmann::json::object();
    Clock clock = Clock::system();
  };

  explicit AnalyticsClient(Setup setup);
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  const std::string& host() const { return host_; }
  const std::string& api_key() const { return api_key_; }
  const std::string& install_id() const { return install_id_; }
  const std::filesystem::path& data_folder() const { return data_folder_; }
  const Clock& clock() const { return clock_; }

  // Queues one event unless its name already had 200 today (local date); properties that are
  // an object lie over a copy of the common ones. A priority event wakes the sender.
  void track(const std::string& name, const nlohmann::json& properties);
  void set_common_property(const std::string& key, nlohmann::json value);
  nlohmann::json common_properties();

  // The sender's wake-up: wake() sets the flag; wait_for_wake returns when it is set or the
  // time is up, and clears it.
  void wake();
  void wait_for_wake(std::chrono::milliseconds timeout);
  // A wake-up is waiting to be taken.
  bool wake_pending();

  void mark_instant(const std::string& name);
  std::optional<std::uint64_t> seconds_since(const std::string& name);

  AnalyticsState state_snapshot();
  void update_state(const std::function<void(AnalyticsState&)>& change);
  // Serialised: one save copies and writes before the next copies. Failures are dropped.
  void save_state();

  // Copies of up to n events from the front; removal of up to n (marks the queue changed).
  std::vector<nlohmann::json> front_events(std::size_t n);
  void drop_front(std::size_t n);
  statistics::EventQueue queue_snapshot();
  // Writes "analytics-queue.json" when the queue changed; a failed write is retried next time.
  void save_queue();

  // Held for a whole send round; a second sender gives up instead of waiting.
  std::mutex& send_lock() { return send_lock_; }

 private:
  struct DailyCount {
    std::string date;
    std::uint32_t count = 0;
  };
  bool within_daily_cap(const std::string& name, const std::string& today);

  const std::string host_;
  const std::string api_key_;
  const std::string install_id_;
  const std::filesystem::path data_folder_;
  const Clock clock_;
  plat::Locked<statistics::EventQueue> queue_;
  plat::Locked<nlohmann::json> common_;
  plat::Locked<AnalyticsState> state_;
  plat::Locked<std::map<std::string, DailyCount>> daily_counts_;
  plat::Locked<std::map<std::string, std::chrono::steady_clock::time_point>> instants_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_flag_ = false;
  std::mutex send_lock_;
  std::mutex save_lock_;
};

namespace statistics {

inline constexpr std::uint32_t kDailyCap = 200;
// Event names counted at once; beyond it, entries of past dates are dropped, then new names.
inline constexpr std::size_t kDailyNamesLimit = 4096;

// The events whose tracking wakes the sender at once.
bool is_priority_event(const std::string& name);
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; a time before 1970 is the start of 1970.
std::string event_timestamp(std::int64_t unix_ms);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_iso_timestamp(std::uint64_t secs);
// The local calendar date of a moment, "YYYY-MM-DD".
std::string local_date_of(std::int64_t unix_ms);

}  // namespace statistics
}  // namespace tolvik
