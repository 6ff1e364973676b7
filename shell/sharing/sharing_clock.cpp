#include "shell/sharing/sharing_clock.hpp"

#include <thread>

namespace tolvik {

namespace {

std::uint64_t system_subsec_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                    1'000'000'000);
}

class SystemSharingClock final : public SharingClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  bool wakes_early() override { return true; }
  void sleep_until_woken(std::chrono::nanoseconds duration, SharingWake& wake, std::uint64_t seen) override {
    wake.wait(duration, seen);
  }
  std::uint64_t wall_subsec_nanos() override { return system_subsec_nanos(); }
  std::uint64_t unix_secs() override {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
  }
};

}  // namespace

void SharingWake::raise() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  raised_.notify_all();
}

std::uint64_t SharingWake::seen() {
  std::lock_guard lock(mutex_);
  return count_;
}

void SharingWake::wait(std::chrono::nanoseconds duration, std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  raised_.wait_for(lock, duration, [&] { return count_ != seen; });
}

SharingClock& system_sharing_clock() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static auto* clock = new SystemSharingClock;
  return *clock;
}

}  // namespace tolvik
