// A mutex that remembers a panic unwinding through one of its guards; the next lock then
// panics too, so broken state is never used quietly.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/panic.hpp"

namespace plat {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m, bool check = false)
        : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (check && m.poisoned_) panic("lock poisoned by an earlier panic");
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard(Guard&&) = default;
    Guard& operator=(const Guard&) = delete;

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Panics when a previous holder panicked.
  [[nodiscard]] Guard lock() { return Guard(*this, true); }
  // Ignores the poison (the settings save lock works this way).
  [[nodiscard]] Guard lock_ignoring_poison() { return Guard(*this); }
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A value behind a PoisonMutex.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  template <typename F>
  auto with(F&& f) {
    auto g = mutex_.lock();
    return f(value_);
  }
  T get() {
    auto g = mutex_.lock();
    return value_;
  }
  void set(T value) {
    auto g = mutex_.lock();
    value_ = std::move(value);
  }

 private:
  PoisonMutex mutex_;
  T value_{};
};

}  // namespace plat
