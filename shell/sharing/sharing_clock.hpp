// The clock and sleeper of the sharing subsystem (its jitter is shell/jitter.hpp's). Every wait of the owner loop and
// every age of a state report goes through it, so tests run hours of the loop on a fake clock at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolvik {

class SharingClock {
 public:
  virtual ~SharingClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // The sub-second part of the wall clock in nanoseconds (the jitter's source); 0 before 1970.
  virtual std::uint64_t wall_subsec_nanos() = 0;
  virtual std::uint64_t unix_secs() = 0;
};

// The real clock: steady_clock, real sleeps, the system time.
SharingClock& system_sharing_clock();

}  // namespace tolvik
