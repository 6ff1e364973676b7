// The watchdog loop against a fake main thread on an injected clock: answers, slow answers, a
// block that ends, a hang with and without a crash loop, shutdown, sleep gaps and statistics.
#include "shell/watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kvtest {
namespace {

using std::chrono::milliseconds;
using Kind = tolvik::MainStackReply::Kind;

// Equals 2023-11-14 22:13:20 UTC, so a hang entry written at clock 47 s shows 22:14:07.
constexpr std::uint64_t kUnixBase = 1'700'000'000'000;  // Unix ms at clock 0

// A main thread that answers in answer_ms unless it is blocked; blocked from block_from until
// block_until (none: for ever). Posted heartbeats run once the main thread is free.
class FakeMain final : public tolvik::WatchdogEnv {
 public:
  // Only sleep() and probe() move this clock, so a test over ten minutes or an hour runs at once
  // and its times are exact to the millisecond.
  milliseconds clock{0};
  std::optional<milliseconds> block_from;
  std::optional<milliseconds> block_until;
  // Gets the zero-based number of the probe, so a test can make chosen probes slow. It is asked
  // only while the main thread is not blocked.
  std::function<milliseconds(int probe)> answer_ms = [](int) { return milliseconds(1); };
  bool heartbeats_run = true;
  std::vector<milliseconds> extra_sleep;  // added to the n-th sleep (a suspend)
  bool exiting = false;
  bool loop = false;
  tolvik::MainStackReply stack{Kind::Frames, {reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x2a)}};

  int probes = 0;
  int sleeps = 0;
  int captures = 0;
  int relaunches = 0;
  bool ended = false;
  std::vector<std::string> logs;
  std::vector<std::string> hang_entries;
  std::vector<milliseconds> heartbeat_runs;

  // The range is half open: at block_until itself the thread is free again. With no block_from it
  // is never blocked.
  bool blocked_at(milliseconds t) const { return block_from && t >= *block_from && (!block_until || t < *block_until); }

  milliseconds now() override { return clock; }
  void sleep(milliseconds d) override {
    clock += d;
    if (sleeps < static_cast<int>(extra_sleep.size())) clock += extra_sleep[sleeps];
    ++sleeps;
  }
  // A heartbeat posted during a block is recorded at the moment the block ends, which may lie
  // ahead of the clock. In a block without an end it is dropped, as it would never run.
  void post_heartbeat() override {
    if (!heartbeats_run) return;
    if (!blocked_at(clock)) {
      heartbeat_runs.push_back(clock);
    } else if (block_until) {
      heartbeat_runs.push_back(*block_until);
    }
  }
  std::optional<milliseconds> probe(milliseconds timeout) override {
    int n = probes++;
    if (!blocked_at(clock)) {
      milliseconds took = answer_ms(n);
      // An answer that takes exactly the timeout counts as none, and the clock then moves by the
      // timeout, not by the longer answer time.
      if (took >= timeout) {
        clock += timeout;
        return std::nullopt;
      }
      clock += took;
      return took;
    }
    // The block ends while the probe waits, so the answer takes the rest of the block: asked at
    // 17'001 with block_until 18'501, it comes after 1500 ms.
    if (block_until && *block_until - clock < timeout) {
      milliseconds took = *block_until - clock;
      clock = *block_until;
      return took;
    }
    clock += timeout;
    return std::nullopt;
  }
  std::uint64_t unix_ms() override { return kUnixBase + static_cast<std::uint64_t>(clock.count()); }
  std::uint64_t unix_secs() override { return unix_ms() / 1000; }
  // Skips runs recorded for a later time than the clock, since post_heartbeat may enter them
  // early. Before the first run it gives the time at clock 0, so the age grows from there.
  std::uint64_t heartbeat_ms() override {
    milliseconds last{0};
    for (auto t : heartbeat_runs)
      if (t <= clock) last = std::max(last, t);
    return kUnixBase + static_cast<std::uint64_t>(last.count());
  }
  void log(std::string_view line) override { logs.emplace_back(line); }
  bool app_exiting() override { return exiting; }
  bool crash_loop() override { return loop; }
  tolvik::MainStackReply capture_main_stack(milliseconds wait) override {
    // Checks on every capture that the watchdog allows two seconds for the stack.
    EXPECT_EQ(wait, milliseconds(2000));
    ++captures;
    return stack;
  }
  void append_hang_log(std::string_view text) override { hang_entries.emplace_back(text); }
  void relaunch() override { ++relaunches; }
  void end_process() override { ended = true; }

  // The fake's end_process returns, so the loop has to stop on ended itself, or cycles would go on
  // after the process is gone. The time limit is checked between cycles, so the clock can pass it
  // a little.
  void run(tolvik::Watchdog& watchdog, milliseconds until) {
    while (clock < until && !ended) watchdog.run_cycle();
  }
};

tolvik::Watchdog make(FakeMain& main, std::optional<std::uint64_t> stats = std::nullopt) {
  return tolvik::Watchdog(main, "1.2.3", stats);
}

// A cycle here is a sleep of 5 s and an answer of 1 ms, which gives about 120 probes in the 600 s.
TEST(Watchdog, AHealthyMainThreadLeavesNoTrace) {
  FakeMain main;
  auto watchdog = make(main);
  main.run(watchdog, milliseconds(600'000));
  EXPECT_TRUE(main.logs.empty());
  EXPECT_TRUE(main.hang_entries.empty());
  EXPECT_GE(main.probes, 100);
}

TEST(Watchdog, ATenSecondBlockOnlyAnswersAgain) {
  FakeMain main;
  main.block_from = milliseconds(6000);
  main.block_until = milliseconds(16'000);
  auto watchdog = make(main);
  main.run(watchdog, milliseconds(120'000));
  // First unanswered probe returns at 12 s; the main thread answers the probe at 17 s.
  EXPECT_EQ(main.logs, (std::vector<std::string>{"watchdog: main thread answers again after 5 s"}));
  EXPECT_TRUE(main.hang_entries.empty());
  EXPECT_FALSE(main.ended);
}

// The probe sent at 17'001 is answered at 18'501. That is slow enough for its own line, and 6.5 s
// after the first unanswered probe returned at 12'001, which is logged as 6 s in whole seconds.
TEST(Watchdog, ABlockEndingDuringAProbeAlsoLogsTheSlowAnswer) {
  FakeMain main;
  main.block_from = milliseconds(6000);
  main.block_until = milliseconds(18'501);
  auto watchdog = make(main);
  main.run(watchdog, milliseconds(60'000));
  EXPECT_EQ(main.logs, (std::vector<std::string>{"watchdog: main thread answered after 1500 ms",
                                                 "watchdog: main thread answers again after 6 s"}));
}

// Three answers are slow but two lines are expected: probe 6 falls within a minute of the first
// line and is dropped, probe 13 does not.
TEST(Watchdog, SlowAnswersAreLoggedAtMostOncePerMinute) {
  FakeMain main;
  // Probe 0 ends at 6.5 s; probe 6 about 31 s later; probe 13 about 66 s after the first.
  main.answer_ms = [](int n) { return milliseconds(n == 0 || n == 6 || n == 13 ? 1500 : 1); };
  auto watchdog = make(main);
  main.run(watchdog, milliseconds(100'000));
  EXPECT_EQ(main.logs, (std::vector<std::string>(2, "watchdog: main thread answered after 1500 ms")));
}

// The hang time counts from the return of the first unanswered probe, not from the start of the
// block. At 40'001 it is 28 s, still too short; at 47'001 it is 35 s. The last heartbeat ran at
// 5'000, before the block, hence 42 s.
TEST(Watchdog, AHangIsReportedWithTheMainThreadsFramesRelaunchedAndEnded) {
  FakeMain main;
  main.block_from = milliseconds(6000);
  auto watchdog = make(main);
  main.run(watchdog, milliseconds(600'000));
  ASSERT_TRUE(main.ended);
  // Unanswered probes return every 7 s from 12 s on: the one at 47 s is 35 s after the first.
  EXPECT_EQ(main.clock, milliseconds(47'001));
  ASSERT_EQ(main.hang_entries.size(), 1u);
  EXPECT_EQ(main.hang_entries[0],
            "2023-11-14 22:14:07Z (1700000047) v1.2.3 hang: main thread not responding for 35 s (heartbeat 42 s ago)\n"
            "restarting hidden\nstack:\n   0: 0x10\n   1: 0x2a\n---\n");
  EXPECT_EQ(main.logs.back(), "watchdog: main thread not responding for 35 s; restarting hidden");
  EXPECT_EQ(main.relaunches, 1);
  EXPECT_EQ(main.captures, 1);
}

// The hang goes on until 600 s and the watchdog keeps cycling, yet it must not write a second
// entry for the same hang.
TEST(Watchdog, InACrashLoopTheProcessIsKeptWithOneEntryAndNoCapture) {
  FakeMain main;
  main.loop = true;
  main.block_from = milliseconds(6000);
  auto watchdog = make(main);
  main.run(watchdog, milliseconds(600'000));
  EXPECT_FALSE(main.ended);
  ASSERT_EQ(main.hang_entries.size(), 1u);
  EXPECT_NE(
      main.hang_entries[0].find("\ncrash loop: not restarting\nstack:\n  (not captured: the process is kept)\n---\n"),
      std::string::npos);
  EXPECT_EQ(main.captures, 0);
  EXPECT_EQ(main.relaunches, 0);
}

TEST(Watchdog, AHangDuringShutdownEndsTheProcessWithoutARelaunch) {
  // Shutdown goes before the crash loop check: with loop true the process is still ended and the
  // stack captured, unlike in the test above.
  for (bool loop : {false, true}) {
    FakeMain main;
    main.loop = loop;
    main.exiting = true;
    main.block_from = milliseconds(6000);
    auto watchdog = make(main);
    main.run(watchdog, milliseconds(600'000));
    EXPECT_TRUE(main.ended);
    EXPECT_EQ(main.relaunches, 0);
    EXPECT_EQ(main.captures, 1);
    ASSERT_EQ(main.hang_entries.size(), 1u);
    EXPECT_NE(main.hang_entries[0].find("\nexiting: ending the process\nstack:\n   0: 0x10\n"), std::string::npos);
  }
}

TEST(Watchdog, AStackThatDoesNotComeOrAThreadThatDoesNotStartStillGivesTheEntry) {
  // Only a missing reply gets a note in the entry. A capture thread that did not start and a reply
  // without frames both leave the section empty, and none of the three stops the relaunch or the
  // end.
  for (auto [kind, section] :
       {std::pair{Kind::NoReply, "stack:\n  (stack not available)\n---\n"},
        std::pair{Kind::NotStarted, "stack:\n---\n"}, std::pair{Kind::Frames, "stack:\n---\n"}}) {
    FakeMain main;
    main.stack = {kind, {}};
    main.block_from = milliseconds(6000);
    auto watchdog = make(main);
    main.run(watchdog, milliseconds(600'000));
    ASSERT_EQ(main.hang_entries.size(), 1u);
    EXPECT_NE(main.hang_entries[0].find(std::string("\nrestarting hidden\n") + section), std::string::npos)
        << main.hang_entries[0];
    EXPECT_TRUE(main.ended);
  }
}

TEST(Watchdog, ASleepGapSendsNoProbeAndRestartsTheHangCount) {
  FakeMain main;
  main.extra_sleep = {milliseconds(0), milliseconds(3'600'000)};  // the second sleep lasts an hour more
  auto watchdog = make(main);
  main.run(watchdog, milliseconds(3'700'000));
  // Every sleep is followed by a probe except the one with the gap, so there is one probe fewer
  // than sleeps.
  EXPECT_EQ(main.probes, main.sleeps - 1);
  EXPECT_TRUE(main.logs.empty());

  FakeMain blocked;
  blocked.block_from = milliseconds(6000);
  // The fourth sleep carries the gap and ends at 3'624'001. The next unanswered probe returns at
  // 3'631'001 and starts a new count, which reaches 35 s at 3'666'001. A count kept from 12'001
  // would have shown over 3600 s.
  blocked.extra_sleep = {milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(3'600'000)};
  auto second = make(blocked);
  blocked.run(second, milliseconds(10'000'000));
  ASSERT_TRUE(blocked.ended);
  // Two unanswered probes (12, 19 s), the gap, then a new run that needs its own 30 s.
  EXPECT_NE(blocked.hang_entries[0].find("not responding for 35 s"), std::string::npos) << blocked.hang_entries[0];
}

// The 700 ms answer appears only in the first line, so the maximum starts afresh each period. It
// is also too quick for a slow-answer line, which would make more than three logs.
TEST(Watchdog, StatisticsLinesComeEveryPeriodAndShowAHeartbeatThatNeverRuns) {
  FakeMain main;
  main.heartbeats_run = false;
  main.answer_ms = [](int n) { return milliseconds(n == 3 ? 700 : 2); };
  auto watchdog = make(main, 30);
  main.run(watchdog, milliseconds(95'000));
  ASSERT_EQ(main.logs.size(), 3u);
  EXPECT_EQ(main.logs[0].rfind("watchdog: slowest main-thread answer 700 ms in the last 30 s (heartbeat ", 0), 0u)
      << main.logs[0];
  EXPECT_EQ(main.logs[1].rfind("watchdog: slowest main-thread answer 2 ms in the last 30 s (heartbeat ", 0), 0u);
  // Skips the 11 characters of "(heartbeat " and reads the digits after them; stoull stops at the
  // first character that is not a digit.
  auto age = [](const std::string& line) { return std::stoull(line.substr(line.find("(heartbeat ") + 11)); };
  EXPECT_LT(age(main.logs[0]), age(main.logs[1]));
  EXPECT_LT(age(main.logs[1]), age(main.logs[2]));
}

}  // namespace
}  // namespace kvtest
