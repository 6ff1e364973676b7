/*
 * Helpers for start-up and exit: two pure conversions, and two thread bodies that sleep first and
 * so must not run on the main thread.
 */
#include "shell/run_events_steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/text.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/test_triggers.hpp"

namespace tolvik {

std::optional<std::uint64_t> parse_watchdog_stats(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto n = plat::parse_unsigned_decimal(*value);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::uint64_t uptime_minutes(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
  // Equal or reversed instants give 0, so the cast never sees a negative count; 119 s gives 1.
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(now - started).count());
}

void arm_test_hang(fw::AppHandle& app, std::uint64_t delay_secs) {
  std::this_thread::sleep_for(std::chrono::seconds(delay_secs));
  // The endless sleep is posted, so it blocks the main loop and this thread returns.
  app.run_on_main([] {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
  });
}

void exit_after_delay() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Static destructors must not run under live threads: flush, record, and end.
  write_exit_record(0);
  // _Exit does not flush stdio buffers, so this must come before it.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tolvik
