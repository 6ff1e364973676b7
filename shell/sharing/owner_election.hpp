// The election of one sharing owner per user and machine: an exclusive lock on
// "sharing-owner.lock" in the maker's shared folder. The kernel frees it when its holder dies,
// so a delegate wins it in its next cycle.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "platform/file_lock.hpp"
#include "shell/sharing/sharing_clock.hpp"

namespace tolvik {

class OwnerElection {
 public:
  enum class Outcome { Owner, Busy, Unavailable };
  explicit OwnerElection(std::filesystem::path lock_path) : path_(std::move(lock_path)) {}

  // Tries for up to `wait`, in steps of the clock's sleeps. Owner: held until release().
  Outcome try_acquire(SharingClock& clock, std::chrono::milliseconds wait);
  void release() { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  std::filesystem::path path_;
  plat::FileLock lock_;
};

// shared folder / "sharing-owner.lock".
std::filesystem::path owner_lock_path();

}  // namespace tolvik
