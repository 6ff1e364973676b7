// The confirmation's system-event listener on the process's own hub: Resume and NetworkChange set
// the event flag and end the worker's wait; Unlock does neither.
#include <chrono>

#include <gtest/gtest.h>

#include "shell/sharing/system_events.hpp"
#include "shell/workink/sources.hpp"
#include "shell/workink/wake.hpp"

namespace wk = tolvik::workink;
using tolvik::SystemEvent;
using namespace std::chrono_literals;

namespace {

// How long the worker's wait lasted: short when a wake was kept for it, the whole limit otherwise.
std::chrono::steady_clock::duration waited(std::chrono::seconds limit) {
  auto start = std::chrono::steady_clock::now();
  wk::wait_for_confirmation_wake(limit);
  return std::chrono::steady_clock::now() - start;
}

TEST(ConfirmationEvents, ResumeAndNetworkChangeWakeTheWorkerButUnlockDoesNot) {
  wk::confirmation_sources("com.tolvik.kalvora").register_listener();
  wk::wait_for_confirmation_wake(0s);  // no wake left from before
  wk::confirmation_event_seen.store(false);

  tolvik::emit_system_event(SystemEvent::Unlock);
  EXPECT_FALSE(wk::confirmation_event_seen.load());
  EXPECT_GE(waited(1s), 1s);

  // Each kind is the first of its kind here, so the hub's repeat rule lets both through.
  for (SystemEvent event : {SystemEvent::Resume, SystemEvent::NetworkChange}) {
    tolvik::emit_system_event(event);
    EXPECT_TRUE(wk::confirmation_event_seen.exchange(false)) << tolvik::system_event_name(event);
    EXPECT_LT(waited(20s), 10s) << tolvik::system_event_name(event);
  }
}

}  // namespace
