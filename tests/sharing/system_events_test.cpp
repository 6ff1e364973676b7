/*
 * Checks how system events are filtered, handed to listeners and turned into a sharing retry, and
 * how a jump between clocks is read as a resume. The hub tests run on a hand-set time, so the
 * ten-second window needs no waiting. The last test starts the real event threads and counts them
 * by name through /proc.
 */
#include <dirent.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/log/app_log.hpp"
#include "shell/sharing/sharing_status.hpp"
#include "shell/sharing/system_events.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;
using namespace std::chrono_literals;

namespace {

// The hub's clock and both listeners capture this, so an instance must stay where it was built and
// not be copied or moved. Each delivery is recorded with the listener's letter, which also shows
// the calling order.
struct Hub {
  std::chrono::steady_clock::time_point now{};
  SystemEventHub hub{[this] { return now; }};
  std::vector<std::string> seen;
  Hub() {
    hub.add_listener(std::make_shared<const std::function<void(SystemEvent)>>(
        [this](SystemEvent e) { seen.push_back(std::string("a:") + system_event_name(e)); }));
    hub.add_listener(std::make_shared<const std::function<void(SystemEvent)>>(
        [this](SystemEvent e) { seen.push_back(std::string("b:") + system_event_name(e)); }));
  }
  void at(std::chrono::seconds t, SystemEvent e) {
    now = std::chrono::steady_clock::time_point{} + t;
    hub.emit(e);
  }
};

TEST(SystemEvents, ARepeatOfOneKindWithinTenSecondsIsDropped) {
  Hub h;
  h.at(0s, SystemEvent::Resume);
  h.at(2s, SystemEvent::Resume);
  h.at(9s, SystemEvent::Resume);
  h.at(5s, SystemEvent::NetworkChange);  // kinds are independent
  // The window runs from the last delivered event, not the last dropped one: 12 s is 12 s after
  // the delivery at 0 s but only 3 s after the repeat dropped at 9 s.
  h.at(12s, SystemEvent::Resume);
  EXPECT_EQ(h.seen, (std::vector<std::string>{"a:Resume", "b:Resume", "a:NetworkChange", "b:NetworkChange", "a:Resume",
                                              "b:Resume"}));
}

TEST(SystemEvents, AListenerMayRegisterAnotherWhileBeingCalled) {
  Hub h;
  // Registering from inside a callback must neither block on the hub nor disturb the round in
  // progress. The first emit yields just the two entries from a and b.
  h.hub.add_listener(std::make_shared<const std::function<void(SystemEvent)>>([&](SystemEvent) {
    h.hub.add_listener(
        std::make_shared<const std::function<void(SystemEvent)>>([&](SystemEvent) { h.seen.push_back("late"); }));
  }));
  h.at(0s, SystemEvent::Unlock);
  EXPECT_EQ(h.seen.size(), 2u);  // the new one only hears later events
  // 20 s is past the repeat window, so this second Unlock is delivered and reaches the listener
  // added during the first.
  h.at(20s, SystemEvent::Unlock);
  EXPECT_THAT(h.seen, testing::Contains("late"));
}

TEST(SystemEvents, TheSharingListenerRetriesOnlyWhileNotSharing) {
  kvtest::ScratchDir dir;
  // Sends the app log to the scratch folder, where the last check reads it back.
  set_app_log_folder(dir.path());
  for (const char* state : {"off", "delegated", "sharing"}) {
    SharingStatus status;
    status.fields.with([&](SharingFields& f) { f.state = state; });
    on_system_event_retry(status, SystemEvent::Resume);
    EXPECT_FALSE(status.retry_now.load()) << state;
  }
  // The empty string is the state before sharing ever started, and it counts as not sharing.
  for (const char* state : {"", "starting", "waiting", "error"}) {
    SharingStatus status;
    status.fields.with([&](SharingFields& f) { f.state = state; });
    on_system_event_retry(status, SystemEvent::NetworkChange);
    EXPECT_TRUE(status.retry_now.load()) << state;
  }
  EXPECT_THAT(kvtest::read_text(dir.path() / "app.log"), testing::HasSubstr(" sdk: NetworkChange, retrying now\n"));
}

TEST(SystemEvents, TheClockGapMeansAResumeOnlyBeyondEightySeconds) {
  const auto t = std::chrono::nanoseconds(std::chrono::hours(5));
  EXPECT_TRUE(clock_gap_is_resume(t, t + 85s));
  // The limit itself does not count: a gap of exactly 80 s is no resume. Nor is a clock that went
  // backwards.
  EXPECT_FALSE(clock_gap_is_resume(t, t + 80s));
  EXPECT_FALSE(clock_gap_is_resume(t, t + 20s));
  EXPECT_FALSE(clock_gap_is_resume(t, t - 1h));
}

// Counts this process's threads with the given name. A thread that ends before its comm file is
// opened yields an empty line and so does not match.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string c;
    std::getline(comm, c);
    n += c == name ? 1 : 0;
  }
  ::closedir(d);
  return n;
}

TEST(SystemEvents, TheThreadsStartOncePerProcess) {
  start_system_event_threads();
  start_system_event_threads();
  // Gives the new threads time to start and take their names.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(threads_named("tolvik-net"), 1);
  // Linux keeps at most 15 characters of a thread name, so the expected text is exactly that long.
  EXPECT_EQ(threads_named("tolvik-clock-ga"), 1);
}

}  // namespace
