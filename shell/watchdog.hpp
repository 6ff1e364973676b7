// The main-thread watchdog, thread tolvik-watchdog: every 5 s a heartbeat job and a probe job
// posted to the main loop. Slow answers go to app.log (at most one line per 60 s); a main
// thread that has not answered for 30 s gets its stack taken, an entry in "hang.log", a hidden
// relaunch and the end of the process with code 3 -- except in a crash loop while the app is not
// exiting, where the process is kept. The cycle clock counts suspend, so a laptop waking from
// sleep sees a gap, not a hang.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"

namespace tolvik {

// Unix milliseconds at which the main thread last ran the heartbeat job (heartbeat_ms).
extern std::atomic<std::uint64_t> watchdog_heartbeat;
// The job posted to the main thread: stamps watchdog_heartbeat with now_unix_ms().
void heartbeat_job();
// The system time as Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();

// Ends this process at once with exit code 3, leaving the exit record of a deliberate end (the
// watchdog has already relaunched). No exit handler runs.
[[noreturn]] void terminate_process();

inline constexpr std::chrono::milliseconds kWatchdogSleep{5000};
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};
inline constexpr std::chrono::milliseconds kSlowAnswer{1000};
inline constexpr std::chrono::milliseconds kSlowLogEvery{60'000};
inline constexpr std::chrono::milliseconds kSleepGap{15'000};
inline constexpr std::chrono::milliseconds kHangAfter{30'000};
inline constexpr std::chrono::milliseconds kStackWait{2000};

// What the capture thread delivered: it did not start, it did not answer within the wait, or
// the main thread's return addresses (possibly none).
struct MainStackReply {
  enum class Kind { NotStarted, NoReply, Frames };
  Kind kind = Kind::NoReply;
  std::vector<void*> frames;
};

// The watchdog's view of the process, so the loop runs against a fake main thread and clock.
class WatchdogEnv {
 public:
  virtual ~WatchdogEnv() = default;
  virtual std::chrono::milliseconds now() = 0;  // a clock that counts suspend
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  virtual void post_heartbeat() = 0;
  // The time the main thread took to answer, none when it did not within the timeout.
  virtual std::optional<std::chrono::milliseconds> probe(std::chrono::milliseconds timeout) = 0;
  virtual std::uint64_t unix_ms() = 0;
  virtual std::uint64_t unix_secs() = 0;
  virtual std::uint64_t heartbeat_ms() = 0;
  virtual void log(std::string_view line) = 0;
  virtual bool app_exiting() = 0;
  virtual bool crash_loop() = 0;
  virtual MainStackReply capture_main_stack(std::chrono::milliseconds wait) = 0;
  virtual void append_hang_log(std::string_view text) = 0;
  virtual void relaunch() = 0;
  // Sets exit_expected and ends the process with code 3 (a fake records it and returns).
  virtual void end_process() = 0;
};

// The loop's state and one cycle of it; watchdog_loop runs cycles for ever.
class Watchdog {
 public:
  Watchdog(WatchdogEnv& env, std::string version, std::optional<std::uint64_t> stats_period_secs);
  void run_cycle();

 private:
  void on_answer(std::chrono::milliseconds took, std::chrono::milliseconds now);
  void on_no_answer(std::chrono::milliseconds now);
  void handle_hang(std::chrono::milliseconds now);
  std::uint64_t heartbeat_age_ms();

  WatchdogEnv& env_;
  std::string version_;
  std::optional<std::chrono::milliseconds> stats_period_;
  std::chrono::milliseconds cycle_mark_;
  std::optional<std::chrono::milliseconds> unresponsive_since_;
  bool hang_reported_ = false;
  std::chrono::milliseconds slowest_{0};
  std::optional<std::chrono::milliseconds> last_slow_log_;
  std::chrono::milliseconds stats_mark_;
};

// The hang.log entry.
std::string format_hang_entry(std::uint64_t now, const std::string& version, std::uint64_t hang_secs,
                              std::uint64_t heartbeat_secs, std::string_view action, std::string_view stack);

// The Exit run event's last step: the application handle is about to go, so the watchdog posts
// nothing more to it; its probes then go unanswered, which ends a teardown stuck for 30 s.
void detach_watchdog_from_app();

// Call on the main thread at Ready, before the watchdog starts: prepares the stack capture.
void prepare_watchdog_on_main_thread();
// Body of tolvik-watchdog (started once at Ready); never returns.
void watchdog_loop(fw::AppHandle& app, std::optional<std::uint64_t> stats_interval);

}  // namespace tolvik
