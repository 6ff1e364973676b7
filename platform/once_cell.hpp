// A write-once value: the first value stays, later writes are ignored.
#pragma once

#include <mutex>
#include <optional>

namespace plat {

template <typename T>
class OnceCell {
 public:
  // Returns true when this call stored the value.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace plat
