#include "shell/sharing/owner_election.hpp"

#include <system_error>

#include "shell/sharing/owner_record.hpp"

namespace tolvik {

namespace {
// flock has no timed wait: a try every half second keeps a delegate cheap and a takeover quick.
constexpr auto kRetryStep = std::chrono::milliseconds(500);
}  // namespace

std::filesystem::path owner_lock_path() { return shared_folder() / "sharing-owner.lock"; }

OwnerElection::Outcome OwnerElection::try_acquire(SharingClock& clock, std::chrono::milliseconds wait) {
  if (lock_.held()) return Outcome::Owner;
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  auto opened = plat::FileLock::open(path_);
  if (std::holds_alternative<std::string>(opened)) return Outcome::Unavailable;
  lock_ = std::move(std::get<plat::FileLock>(opened));
  const auto deadline = clock.now() + wait;
  for (;;) {
    auto attempt = lock_.try_lock();
    if (std::holds_alternative<std::string>(attempt)) {
      lock_.release();
      return Outcome::Unavailable;
    }
    if (std::get<plat::FileLock::Attempt>(attempt) == plat::FileLock::Attempt::Acquired) return Outcome::Owner;
    if (clock.now() >= deadline) break;
    clock.sleep_for(kRetryStep);
  }
  lock_.release();
  return Outcome::Busy;
}

}  // namespace tolvik
