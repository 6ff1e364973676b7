/*
 * Watches the main loop from a second thread by posting small jobs to it and timing their answers;
 * 30 s of silence becomes a hang entry and, in most cases, the end of the process. The decisions
 * sit in Watchdog, which acts through WatchdogEnv and keeps its state unlocked because one thread
 * runs the cycles. What crosses threads is the atomic heartbeat, answers held by shared pointers,
 * and a gate whose mutex orders posts against detaching from the application handle.
 */
#include "shell/watchdog.hpp"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/main_thread_stack.hpp"
#include "platform/system_info.hpp"
#include "platform/thread.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/crash/crash_log.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/exit_guard.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/relaunch.hpp"

namespace tolvik {

using std::chrono::milliseconds;

// Stored by the job on the main thread and read by the watchdog thread, hence atomic; 0 until the
// first job has run.
std::atomic<std::uint64_t> watchdog_heartbeat{0};

void heartbeat_job() { watchdog_heartbeat.store(now_unix_ms()); }

std::uint64_t now_unix_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

void terminate_process() {
  constexpr int kHungExitCode = 3;
  // The record has to be written here because _exit skips the on_exit handler that would otherwise
  // write it. Code 3 is not abnormal to the watcher (2, or 0xC0000000 and up), so the watcher does
  // not start a second copy.
  write_exit_record(kHungExitCode);
  ::_exit(kHungExitCode);
}

std::string format_hang_entry(std::uint64_t now, const std::string& version, std::uint64_t hang_secs,
                              std::uint64_t heartbeat_secs, std::string_view action, std::string_view stack) {
  // No newline is added between the stack and the closing dashes, so a non-empty stack must end
  // its own last line.
  return fmt::format("{} ({}) v{} hang: main thread not responding for {} s (heartbeat {} s ago)\n{}\nstack:\n{}---\n",
                     format_utc_time(now), now, version, hang_secs, heartbeat_secs, action, stack);
}

namespace {

std::uint64_t whole_secs(milliseconds d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000; }

}  // namespace

Watchdog::Watchdog(WatchdogEnv& env, std::string version, std::optional<std::uint64_t> stats_period_secs)
    : env_(env), version_(std::move(version)), cycle_mark_(env.now()), stats_mark_(cycle_mark_) {
  // A period too long for the clock is one that never comes.
  if (stats_period_secs && *stats_period_secs > 0 && *stats_period_secs < 1'000'000'000'000ULL) {
    // The bound above keeps the product below 10^15, well within long long. A period of none or 0
    // leaves the statistics line off.
    stats_period_ = milliseconds(static_cast<long long>(*stats_period_secs) * 1000);
  }
}

std::uint64_t Watchdog::heartbeat_age_ms() {
  std::uint64_t now = env_.unix_ms();
  std::uint64_t beat = env_.heartbeat_ms();
  // The system clock can be set back between the two readings, and the unsigned subtraction would
  // then wrap: a beat of 10500 against a now of 10000 gives 0.
  return beat > now ? 0 : now - beat;
}

void Watchdog::run_cycle() {
  env_.sleep(kWatchdogSleep);
  milliseconds now = env_.now();
  // An ordinary cycle is about 5 s of sleep plus at most 2 s of probe, so marks lie some 7 s
  // apart, far below the 15 s limit.
  if (now - cycle_mark_ > kSleepGap) {
    // The machine slept (or this thread was starved): what came before says nothing now.
    unresponsive_since_.reset();
    // Without moving the mark, the next cycle would measure the same gap again and no probe would
    // ever be sent.
    cycle_mark_ = now;
    return;
  }
  cycle_mark_ = now;

  env_.post_heartbeat();
  auto answer = env_.probe(kProbeTimeout);
  // Read again because the probe may have taken up to 2 s.
  now = env_.now();
  if (answer) {
    on_answer(*answer, now);
  } else {
    on_no_answer(now);
  }

  // Timed-out probes do not enter slowest_, so a period without one answer logs 0 ms; the
  // heartbeat age tells that apart from a fast main thread.
  if (stats_period_ && now - stats_mark_ >= *stats_period_) {
    env_.log(fmt::format("watchdog: slowest main-thread answer {} ms in the last {} s (heartbeat {} ms ago)",
                         slowest_.count(), stats_period_->count() / 1000, heartbeat_age_ms()));
    slowest_ = milliseconds(0);
    stats_mark_ = now;
  }
}

void Watchdog::on_answer(milliseconds took, milliseconds now) {
  if (took > slowest_) slowest_ = took;
  if (took >= kSlowAnswer && (!last_slow_log_ || now - *last_slow_log_ > kSlowLogEvery)) {
    env_.log(fmt::format("watchdog: main thread answered after {} ms", took.count()));
    last_slow_log_ = now;
  }
  if (unresponsive_since_) {
    env_.log(fmt::format("watchdog: main thread answers again after {} s", whole_secs(now - *unresponsive_since_)));
  }
  unresponsive_since_.reset();
  // Matters when the process was kept after a hang: the next hang gets its own entry.
  hang_reported_ = false;
}

void Watchdog::on_no_answer(milliseconds now) {
  // The count starts when the first probe times out. With cycles of 7 s, later timeouts fall at 7,
  // 14, 21, 28 and 35 s, so the hang is handled at about 35 s, the first one not below 30 s.
  if (!unresponsive_since_) unresponsive_since_ = now;
  if (hang_reported_ || now - *unresponsive_since_ < kHangAfter) return;
  handle_hang(now);
  // In a crash loop handle_hang returns with the process alive; this flag stops the following
  // cycles from adding an entry for the same hang.
  hang_reported_ = true;
}

void Watchdog::handle_hang(milliseconds now) {
  std::uint64_t hang_secs = whole_secs(now - *unresponsive_since_);
  std::uint64_t heartbeat_secs = heartbeat_age_ms() / 1000;
  // Both flags are read once, so the stack choice, the logged action and the final step agree even
  // if a flag changes meanwhile.
  bool exiting = env_.app_exiting();
  bool loop = env_.crash_loop();

  std::string stack;
  if (loop && !exiting) {
    // The process is kept: no reason to interrupt the main thread.
    stack = "  (not captured: the process is kept)\n";
  } else {
    // A capture thread that did not start matches neither case below and leaves the stack text
    // empty.
    MainStackReply reply = env_.capture_main_stack(kStackWait);
    if (reply.kind == MainStackReply::Kind::NoReply) stack = "  (stack not available)\n";
    if (reply.kind == MainStackReply::Kind::Frames) stack = format_stack_frames(resolve_frames(reply.frames));
  }

  const char* action = exiting ? "exiting: ending the process"
                       : loop  ? "crash loop: not restarting"
                               : "restarting hidden";
  // Logged before acting, because the real end_process does not return.
  env_.append_hang_log(format_hang_entry(env_.unix_secs(), version_, hang_secs, heartbeat_secs, action, stack));
  env_.log(fmt::format("watchdog: main thread not responding for {} s; {}", hang_secs, action));

  // Exiting ends the process without a relaunch, loop or not; a loop alone keeps it; neither means
  // relaunch, then end.
  if (!loop) {
    if (!exiting) env_.relaunch();
    env_.end_process();
  } else if (exiting) {
    env_.end_process();
  }
}

namespace {

// A job's answer, shared with the main loop: the job may run long after the probe gave up.
struct ProbeAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;
};

// Guards the application handle: once detached, nothing more is posted through it.
struct AppGate {
  std::mutex mutex;
  bool detached = false;
};
AppGate& app_gate() {
  static auto* gate = new AppGate;  // leaked: the watchdog outlives static destruction
  return *gate;
}

// Posts fn unless the handle is gone; false when it was not posted.
bool post_while_attached(fw::AppHandle& app, std::function<void()> fn) {
  // The lock is held across the post, so once detach_watchdog_from_app returns, no post is still
  // using the handle.
  auto& gate = app_gate();
  std::lock_guard lock(gate.mutex);
  if (gate.detached) return false;
  app.run_on_main(std::move(fn));
  return true;
}

struct StackAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  // The outer optional is empty until the capture thread finishes; the inner one is empty when it
  // finished without a stack.
  std::optional<std::optional<std::vector<void*>>> reply;
};

class SystemWatchdogEnv final : public WatchdogEnv {
 public:
  explicit SystemWatchdogEnv(fw::AppHandle& app) : app_(app), folder_(data_folder()) {}

  // Counts suspend: a resume shows as a gap, not as a main thread that stopped answering.
  milliseconds now() override { return milliseconds(static_cast<long long>(plat::system_uptime_ms())); }
  void sleep(milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void post_heartbeat() override { (void)post_while_attached(app_, heartbeat_job); }

  std::optional<milliseconds> probe(milliseconds timeout) override {
    auto answer = std::make_shared<ProbeAnswer>();
    // Taken before posting, so the measured time includes the wait in the main loop's queue.
    auto start = std::chrono::steady_clock::now();
    bool posted = post_while_attached(app_, [answer] {
      std::lock_guard lock(answer->mutex);
      answer->answered = true;
      answer->cv.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (!posted) {
      // Waits out the timeout although no answer can come, so a detached handle looks like a
      // silent main thread and the cycle keeps its pace.
      answer->cv.wait_until(lock, start + timeout);
      return std::nullopt;
    }
    // The predicate also catches a job that ran before this thread took the lock, whose
    // notification nobody was waiting for.
    if (!answer->cv.wait_until(lock, start + timeout, [&] { return answer->answered; })) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  }

  std::uint64_t unix_ms() override { return now_unix_ms(); }
  std::uint64_t unix_secs() override { return now_unix_secs(); }
  std::uint64_t heartbeat_ms() override { return watchdog_heartbeat.load(); }
  void log(std::string_view line) override { log_line(line); }
  bool app_exiting() override { return tolvik::app_exiting.load(); }
  bool crash_loop() override { return is_crash_loop(); }

  MainStackReply capture_main_stack(milliseconds wait) override {
    auto answer = std::make_shared<StackAnswer>();
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Capturing on its own thread lets the watchdog give up at the deadline; a late result lands
    // in the shared answer, which the thread keeps alive.
    auto started = plat::spawn_thread("tolvik-watchdog-stack", [answer, wait] {
      auto frames = plat::capture_main_thread_stack(wait);
      std::lock_guard lock(answer->mutex);
      answer->reply = std::move(frames);
      answer->cv.notify_all();
    });
    if (!started.ok()) return {MainStackReply::Kind::NotStarted, {}};
    std::unique_lock lock(answer->mutex);
    if (!answer->cv.wait_until(lock, deadline, [&] { return answer->reply.has_value(); }) || !*answer->reply) {
      return {MainStackReply::Kind::NoReply, {}};
    }
    return {MainStackReply::Kind::Frames, std::move(**answer->reply)};
  }

  void append_hang_log(std::string_view text) override { append_log_file(folder_, "hang.log", text); }
  void relaunch() override { relaunch_hidden(); }
  void end_process() override {
    exit_expected.store(true);
    terminate_process();
  }

 private:
  fw::AppHandle& app_;
  std::filesystem::path folder_;
};

}  // namespace

void detach_watchdog_from_app() {
  auto& gate = app_gate();
  std::lock_guard lock(gate.mutex);
  gate.detached = true;
}

void prepare_watchdog_on_main_thread() { (void)plat::prepare_main_thread_stack_capture(); }

void watchdog_loop(fw::AppHandle& app, std::optional<std::uint64_t> stats_interval) {
  SystemWatchdogEnv env(app);
  // The version is handed over at the start, so later cycles use app through the gate alone.
  Watchdog watchdog(env, app.context().version, stats_interval);
  for (;;) watchdog.run_cycle();
}

}  // namespace tolvik
