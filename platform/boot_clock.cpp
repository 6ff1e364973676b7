/*
 * Reads CLOCK_BOOTTIME and returns it in whole milliseconds, dropping the remainder of the
 * nanoseconds.
 */
#include "platform/boot_clock.hpp"

#include <time.h>

namespace plat {

std::chrono::milliseconds boot_clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::milliseconds(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000);
}

}  // namespace plat
