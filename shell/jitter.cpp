/*
 * Spreads a nominal wait using the clock's nanoseconds in place of a random generator: 10 s with
 * 45 ns gives 80 + 4 = 84 %, that is 8.4 s.
 */
#include "shell/jitter.hpp"

namespace tolvik {

std::chrono::nanoseconds jittered_at(std::uint64_t secs, const timespec& realtime) {
  std::int64_t percent = 80;
  if (realtime.tv_sec >= 0 && realtime.tv_nsec >= 0) percent += realtime.tv_nsec % 41;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 / 100 * percent);
}

std::chrono::nanoseconds jittered(std::uint64_t secs) {
  timespec now{};
  // The negative seconds make jittered_at stay at 80 % when the clock cannot be read.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now = timespec{-1, 0};
  return jittered_at(secs, now);
}

}  // namespace tolvik
