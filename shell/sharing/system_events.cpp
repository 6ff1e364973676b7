/*
 * Turns signals from three detector threads into calls to registered listeners. A detector calls
 * emit_system_event, the process-wide hub drops quick repeats of a kind, and the listeners then
 * run on that detector's thread. The sharing listener ends the path by setting a flag and waking
 * whatever waits on the sharing status. Events are not kept for listeners added later.
 */
#include "shell/sharing/system_events.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/system_signals.hpp"
#include "platform/thread.hpp"
#include "shell/log/app_log.hpp"
#include "shell/sharing/sharing_status.hpp"
#include "shell/shell.hpp"

namespace tolvik {

namespace {
constexpr auto kRepeatWindow = std::chrono::seconds(10);
// Four times the 20 s sleep, so a thread that merely wakes late is not taken for a resume. A
// suspend that adds less than about 60 s goes unseen here.
constexpr auto kClockGap = std::chrono::seconds(80);
}  // namespace

const char* system_event_name(SystemEvent event) {
  switch (event) {
    case SystemEvent::Resume: return "Resume";
    case SystemEvent::Unlock: return "Unlock";
    case SystemEvent::NetworkChange: return "NetworkChange";
  }
  return "?";
}

void SystemEventHub::add_listener(SystemEventListener listener) {
  listeners_.with([&](std::vector<SystemEventListener>& list) { list.push_back(std::move(listener)); });
}

void SystemEventHub::emit(SystemEvent event) {
  // The test and the new time share one lock, so two threads reporting the same kind at once
  // cannot both pass.
  const bool deliver = last_.with([&](auto& last) {
    const auto now = now_();
    auto it = last.find(event);
    if (it != last.end() && now - it->second < kRepeatWindow) return false;
    // A dropped event leaves the time alone: of three at 0, 6 and 11 s, the second is dropped and
    // the third delivered.
    last[event] = now;
    return true;
  });
  if (!deliver) return;
  // Called without the list lock, so a listener may register another or take its own locks.
  auto copy = listeners_.get();
  for (const auto& listener : copy) (*listener)(event);
}

SystemEventHub& system_event_hub() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static auto* hub = new SystemEventHub;
  return *hub;
}

void add_system_event_listener(std::function<void(SystemEvent)> listener) {
  system_event_hub().add_listener(std::make_shared<const std::function<void(SystemEvent)>>(std::move(listener)));
}

void emit_system_event(SystemEvent event) { system_event_hub().emit(event); }

void on_system_event_retry(SharingStatus& status, SystemEvent event) {
  const std::string state = current_sharing_state(status);
  if (state == sharing_state::kOff || state == sharing_state::kDelegated || state == sharing_state::kSharing) return;
  // Set before the wake, so that a loop woken by it finds the flag.
  status.retry_now.store(true);
  status.wake.raise();
  log_line(fmt::format("sdk: {}, retrying now", system_event_name(event)));
}

std::function<void(SystemEvent)> sharing_retry_listener(fw::AppHandle& app) {
  // The handle is held by reference and the hub has no way to remove a listener, so it must
  // outlive every later event.
  return [&app](SystemEvent event) {
    if (auto shell = try_get_shell(app)) on_system_event_retry(shell->sharing, event);
  };
}

bool clock_gap_is_resume(std::chrono::nanoseconds before, std::chrono::nanoseconds after) {
  return after >= before && after - before > kClockGap;
}

}  // namespace tolvik

namespace tolvik {

namespace {

constexpr auto kNetworkSettle = std::chrono::seconds(5);
constexpr auto kNetworkErrorPause = std::chrono::seconds(60);
constexpr auto kClockGapSleep = std::chrono::seconds(20);

void logind_loop() {
  auto reason = plat::watch_logind([] { emit_system_event(SystemEvent::Resume); },
                                   [] { emit_system_event(SystemEvent::Unlock); });
  // Reached when watch_logind gives up. Resume can still come from the clock gap check; Unlock has
  // no second source.
  log_line(fmt::format("system events: no resume or unlock events from logind ({})", reason));
}

void network_change_loop() {
  auto watch = plat::AddressChanges::open();
  if (!watch.ok()) {
    log_line(fmt::format("system events: no network change events ({})", watch.error()));
    return;
  }
  for (;;) {
    if (watch->wait().ok()) {
      std::this_thread::sleep_for(kNetworkSettle);
      emit_system_event(SystemEvent::NetworkChange);
    } else {
      // Keeps a wait that fails at once from spinning.
      std::this_thread::sleep_for(kNetworkErrorPause);
    }
  }
}

void clock_gap_loop() {
  auto before = plat::boot_time();
  for (;;) {
    std::this_thread::sleep_for(kClockGapSleep);
    auto after = plat::boot_time();
    if (clock_gap_is_resume(before, after)) emit_system_event(SystemEvent::Resume);
    // Without this step the gap would grow by 20 s a turn and pass 80 s within about five turns on
    // a machine that never slept.
    before = after;
  }
}

}  // namespace

void start_system_event_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)plat::spawn_thread("tolvik-events", logind_loop);
    (void)plat::spawn_thread("tolvik-net", network_change_loop);
    (void)plat::spawn_thread("tolvik-clock-gap", clock_gap_loop);
  });
}

}  // namespace tolvik
