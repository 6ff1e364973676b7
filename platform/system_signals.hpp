// Where the machine tells that it resumed, that the user's session came back or that an address
// changed: logind on the system bus, a netlink route socket and the boot-time clock. Each is
// optional; a machine without one simply never reports that kind.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace plat {

// Runs until the process ends, calling on_resume after PrepareForSleep(false) and on_unlock for
// this session's Unlock signal. Returns only with the reason logind cannot be watched.
std::string watch_logind(const std::function<void()>& on_resume, const std::function<void()>& on_unlock);

// A netlink socket subscribed to IPv4 and IPv6 address changes.
class AddressChanges {
 public:
  static Result<AddressChanges> open();
  AddressChanges(AddressChanges&& other) noexcept;
  AddressChanges(const AddressChanges&) = delete;
  AddressChanges& operator=(const AddressChanges&) = delete;
  ~AddressChanges();
  // Blocks until an address is added or removed.
  Status<> wait();

 private:
  explicit AddressChanges(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// CLOCK_BOOTTIME: it keeps counting while the machine sleeps.
std::chrono::nanoseconds boot_time();

}  // namespace plat
