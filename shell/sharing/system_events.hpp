// Moments after which waiting work should try again at once: the machine resumed from sleep,
// the user's session came back, an address of the machine changed. Three threads detect them
// (logind on the system bus, netlink, a CLOCK_BOOTTIME gap check); each source is optional. A
// repeat of one kind within 10 s is dropped; the rest reach the registered listeners.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "platform/poison_mutex.hpp"

namespace tolvik {

struct SharingStatus;

enum class SystemEvent { Resume, Unlock, NetworkChange };
const char* system_event_name(SystemEvent event);

using SystemEventListener = std::shared_ptr<const std::function<void(SystemEvent)>>;

// The listeners and the last delivery per kind. One lives for the process; tests make their own
// with a fake clock.
class SystemEventHub {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit SystemEventHub(Now now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  void add_listener(SystemEventListener listener);
  // Applies the 10 s rule, then calls every listener in registration order on this thread.
  void emit(SystemEvent event);

 private:
  Now now_;
  plat::Locked<std::map<SystemEvent, std::chrono::steady_clock::time_point>> last_;
  plat::Locked<std::vector<SystemEventListener>> listeners_;
};

SystemEventHub& system_event_hub();
void add_system_event_listener(std::function<void(SystemEvent)> listener);
void emit_system_event(SystemEvent event);

// The sharing listener: unless the state is "off", "delegated" or "sharing", sets retry_now and
// logs "sdk: <kind>, retrying now".
std::function<void(SystemEvent)> sharing_retry_listener(fw::AppHandle& app);
void on_system_event_retry(SharingStatus& status, SystemEvent event);

// The clock-gap rule: more than 80 s of boot time across one 20 s sleep means the machine slept.
bool clock_gap_is_resume(std::chrono::nanoseconds before, std::chrono::nanoseconds after);

// Starts tolvik-events (logind), tolvik-net (netlink) and tolvik-clock-gap once per process.
void start_system_event_threads();

}  // namespace tolvik
