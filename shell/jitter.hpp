// Waits of background loops scaled to 80-120 % of their nominal length, so that the maker's apps
// on many PCs do not ask the servers in step.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tolvik {

// secs scaled by p %, p = 80 + (the real-time clock's sub-second nanoseconds mod 41); p = 80 for
// a clock before 1970. Exact to the nanosecond.
std::chrono::nanoseconds jittered_at(std::uint64_t secs, const timespec& realtime);
// jittered_at with the real-time clock now.
std::chrono::nanoseconds jittered(std::uint64_t secs);

}  // namespace tolvik
