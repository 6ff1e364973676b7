// A monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME): a gap in it
// after a resume is real time passed, not a stall of the process.
#pragma once

#include <chrono>

namespace plat {

std::chrono::milliseconds boot_clock_now();

}  // namespace plat
