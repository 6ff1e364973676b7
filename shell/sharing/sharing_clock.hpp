// The clock and sleeper of the sharing subsystem (its jitter is shell/jitter.hpp's). Every wait of the owner loop and
// every age of a state report goes through it, so tests run hours of the loop on a fake clock at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvik {

// Cuts a wait of the sharing thread short: raised by whatever its wait checks for (a start or
// stop, a system event, a state change whose report is due later).
class SharingWake {
 public:
  void raise();
  // The number of raises so far; a sleep given it ends at the next raise after it.
  std::uint64_t seen();
  // Waits until the duration is up or a raise came after `seen`.
  void wait(std::chrono::nanoseconds duration, std::uint64_t seen);

 private:
  std::mutex mutex_;
  std::condition_variable raised_;
  std::uint64_t count_ = 0;
};

class SharingClock {
 public:
  virtual ~SharingClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // True when sleep_until_woken may sleep a whole wait at once and ends early at a raise; false
  // (a fake clock's default) keeps the waits in their fixed steps of sleep_for.
  virtual bool wakes_early() { return false; }
  virtual void sleep_until_woken(std::chrono::nanoseconds duration, SharingWake&, std::uint64_t) {
    sleep_for(duration);
  }
  // The sub-second part of the wall clock in nanoseconds (the jitter's source); 0 before 1970.
  virtual std::uint64_t wall_subsec_nanos() = 0;
  virtual std::uint64_t unix_secs() = 0;
};

// The real clock: steady_clock, real sleeps that a raise ends early, the system time.
SharingClock& system_sharing_clock();

}  // namespace tolvik
