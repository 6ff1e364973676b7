/*
 * Drives sharing_owner_loop() and wait_while_current() through hours of fake time and checks when
 * each outside step happens. FakeEnv answers the loop's calls from scripted values and keeps the
 * fake time of the main ones; the OwnerLoop fixture ties it to one SharingStatus and one fake
 * clock. A test sets the script, calls run_for(), which ends the loop by moving the status
 * generation on, and then compares times, log lines and the published state. The SharingWait tests
 * call the wait directly, once with a clock that records its sleeps and once with the system
 * clock.
 */
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/sharing/owner_loop.hpp"
#include "tests/sharing/fake_sharing.hpp"

using namespace tolvik;
using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;

namespace sdk {
// An empty body is enough: FakeEnv needs a complete type for make_shared, and its methods never
// look inside the client.
class SdkClient {};
}  // namespace sdk

namespace {

plat::Status<> as_status(const std::optional<std::string>& error) {
  if (error) return plat::fail(*error);
  return plat::kOk;
}

// Every outside effect of the loop, scripted per test; each call is logged with the fake time.
class FakeEnv : public OwnerLoopEnv {
 public:
  explicit FakeEnv(kvtest::FakeSharingClock& clock) : clock_(clock) {}

  std::vector<std::string> lines;
  std::vector<double> create_times, init_times, consent_times, start_times, status_times;
  std::vector<std::string> start_restart_flags;

  // Owner makes the loop run the service itself; Busy makes it a delegate of live_owner.
  Election election = Election::Owner;
  std::optional<OwnerInfo> live_owner;
  std::vector<OwnerInfo> written;
  // A function rather than a value, so that a test can give a different answer on each attempt;
  // nullopt means success.
  std::function<std::optional<std::string>()> create_error = [] { return std::nullopt; };
  std::function<std::optional<std::string>()> init_error = [] { return std::nullopt; };
  std::optional<std::string> device_id = "dev-1";
  std::optional<std::string> version = "2.3.4";
  std::function<std::optional<std::string>(const std::string&)> consent_error = [](const std::string&) {
    return std::nullopt;
  };
  std::set<std::string> recorded;
  std::vector<std::string> posted_for;
  // Replies of /status in order; the last one repeats.
  std::deque<std::variant<nlohmann::json, std::string>> statuses{nlohmann::json{{"current_status", 2}}};
  bool start_result = false;
  int sdk_started = 0;

  void log(const std::string& line) override { lines.push_back(line); }
  // Returns the key followed by its parameters, so tests compare "shell.sdk.startFailedDetail
  // error=..." and do not depend on any translated wording.
  std::string translate(const std::string& key, const TranslationParams& params) override {
    std::string out = key;
    for (const auto& [k, v] : params) out += " " + k + "=" + v;
    return out;
  }
  Election try_become_owner() override {
    // The sleep stands for the time spent waiting for ownership. It moves the fake clock on, which
    // spaces a delegate's cycles 10 s apart and lets a scheduled stop fall inside the election.
    if (election == Election::Busy) clock_.sleep_for(10s);
    return election;
  }
  void release_owner() override { lines.push_back("[released]"); }
  std::optional<OwnerInfo> read_live_owner() override { return live_owner; }
  void write_owner_info(const OwnerInfo& info) override { written.push_back(info); }
  void wait_for_pid_exit(std::uint32_t pid) override { lines.push_back("[wait " + std::to_string(pid) + "]"); }
  plat::Status<> start_watcher() override { return plat::kOk; }
  std::uint32_t pid() override { return 100; }
  std::string app_id() override { return "kalvora"; }
  std::string app_name() override { return "Kalvora"; }
  std::string key_app_id() override { return "kalvora"; }
  std::variant<std::shared_ptr<sdk::SdkClient>, std::string> create_client() override {
    create_times.push_back(clock_.elapsed_secs());
    if (auto e = create_error()) return *e;
    return std::make_shared<sdk::SdkClient>();
  }
  void retire_client(std::shared_ptr<sdk::SdkClient>) override { lines.push_back("[retired]"); }
  plat::Status<> initialize(sdk::SdkClient&) override {
    init_times.push_back(clock_.elapsed_secs());
    return as_status(init_error());
  }
  plat::Result<std::string> native_device_id() override {
    if (device_id) return *device_id;
    return plat::fail(std::string("GetDeviceId_C is not exported by this native library (use native_libs_v2)"));
  }
  std::optional<std::string> native_version() override { return version; }
  bool dns_switch_on() override { return false; }
  bool sdk_is_running(sdk::SdkClient&) override { return true; }
  bool start_local_service(sdk::SdkClient&, bool restart) override {
    start_times.push_back(clock_.elapsed_secs());
    start_restart_flags.push_back(restart ? "restart" : "fresh");
    return start_result;
  }
  std::variant<nlohmann::json, std::string> status_request(sdk::SdkClient&) override {
    status_times.push_back(clock_.elapsed_secs());
    // Copied before the pop, and the last entry is never removed, so a single reply serves a run
    // of any length. A test must leave at least one entry, since front() on an empty deque is
    // undefined.
    auto reply = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return reply;
  }
  void report_device_id(const std::string& id) override { lines.push_back("[report " + id + "]"); }
  // Together with store_consent_recorded() this forms the memory that keeps consent from being
  // posted twice for one device.
  bool consent_already_recorded(const std::string& id) override { return recorded.count(id) != 0; }
  plat::Status<> record_consent(sdk::SdkClient*, const std::string& id) override {
    consent_times.push_back(clock_.elapsed_secs());
    posted_for.push_back(id);
    return as_status(consent_error(id));
  }
  void store_consent_recorded(const std::string& id) override { recorded.insert(id); }
  void raise_sdk_started() override { ++sdk_started; }

 private:
  kvtest::FakeSharingClock& clock_;
};

class OwnerLoop : public testing::Test {
 protected:
  // The clock gets the status because it ends a run through the generation, and the status gets
  // the clock so that both share one time.
  OwnerLoop() : clock(&status), env(clock) {
    status.clock = &clock;
    status.stats = stats.sink();
  }
  // The loop is given the generation current at the call and returns once the clock has moved it
  // on. Clock, env and status live on between calls, so a second run_for() in a test continues
  // from the first one's time and records.
  void run_for(std::chrono::nanoseconds d) {
    clock.stop_after(d);
    sharing_owner_loop(status, env, status.generation.load());
  }
  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : env.lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  SharingStatus status;
  kvtest::FakeSharingClock clock;
  kvtest::StatsRecorder stats;
  FakeEnv env;
};

// Gives one gap fewer than there are times, and an empty list for none or one.
std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

TEST_F(OwnerLoop, ClientCreationFailingForeverWaitsLongerEachTimeUpToTenMinutes) {
  env.create_error = [] { return std::optional<std::string>("api_key cannot be empty"); };
  run_for(2700s);
  // The wait doubles from 15 s, and the step after 480 is 600 instead of 960. The attempts fall at
  // 0, 15, 45, 105, 225, 465, 945, 1545 and 2145 s; the next would come at 2745 s, after the run's
  // end.
  EXPECT_EQ(gaps(env.create_times), (std::vector<double>{15, 30, 60, 120, 240, 480, 600, 600}));
  EXPECT_EQ(sdk_info(status).state, "error");
  EXPECT_EQ(sdk_info(status).detail, "shell.sdk.startFailedDetail error=api_key cannot be empty");
  EXPECT_THAT(env.lines, Contains("sdk: create failed: api_key cannot be empty"));
  EXPECT_EQ(env.lines.back(), "[released]");
}

TEST_F(OwnerLoop, RetriesAreJitteredWithinEightyToOneHundredTwentyPercent) {
  // With 80 percent the waits of 15, 30 and 60 s become 12, 24 and 48 s, so attempts fall at 0,
  // 12, 36 and 84 s. The next wait of 96 s goes past the 100 s run.
  clock.set_subsec(0);  // p = 80
  env.init_error = [] { return std::optional<std::string>("download failed"); };
  run_for(100s);
  EXPECT_EQ(gaps(env.init_times), (std::vector<double>{12, 24, 48}));
  EXPECT_EQ(sdk_info(status).detail, "shell.sdk.startFailed");
}

TEST_F(OwnerLoop, TheOwnerRecordsConsentBeforeItStartsAndPollsEveryThirtySeconds) {
  run_for(95s);
  // The owner record is written twice: first without a device id, then again once the id is known,
  // so that delegates can read it.
  ASSERT_EQ(env.written.size(), 2u);
  EXPECT_FALSE(env.written[0].device_id);
  EXPECT_EQ(env.written[1].device_id, "dev-1");
  EXPECT_TRUE(env.written[1].reports_sdk_start);
  EXPECT_EQ(env.posted_for, (std::vector<std::string>{"dev-1"}));
  EXPECT_EQ(env.start_times, (std::vector<double>{0}));
  EXPECT_EQ(env.status_times, (std::vector<double>{0, 30, 60, 90}));
  // Each poll that finds sharing credits a full 30 s, so four polls give 120 s although the run
  // lasts only 95 s.
  EXPECT_EQ(status.sharing_seconds.load(), 120u);
  EXPECT_EQ(sdk_info(status).state, "sharing");
  EXPECT_EQ(sdk_info(status).device_id, "dev-1");
  EXPECT_EQ(sdk_info(status).native_version, "2.3.4");
  EXPECT_THAT(env.lines, Contains("sdk: initialized, native Some(\"2.3.4\")"));
  EXPECT_THAT(env.lines, Contains("sdk: domain switch n"));
  EXPECT_THAT(env.lines, Contains("sdk: consent recorded"));
  EXPECT_THAT(env.lines, Contains("sdk: starting -> sharing "));
  // The consent was on record before the service was asked to start.
  EXPECT_LT(env.consent_times[0], env.start_times[0] + 1e-9);
}

TEST_F(OwnerLoop, WithoutADeviceIdTheServiceIsNeverStarted) {
  // With no device id there is nothing to record consent for, and without recorded consent the
  // loop must not ask the service to start.
  env.device_id.reset();
  env.version.reset();
  run_for(200s);
  EXPECT_TRUE(env.start_times.empty());
  EXPECT_TRUE(env.posted_for.empty());
  EXPECT_EQ(sdk_info(status).state, "error");
  EXPECT_EQ(sdk_info(status).detail, "shell.sdk.consentFailed");
  EXPECT_THAT(env.lines, Contains("sdk: initialized, native None"));
  EXPECT_THAT(
      env.lines,
      Contains("sdk: consent not recorded: GetDeviceId_C is not exported by this native library (use native_libs_v2)"));
}

TEST_F(OwnerLoop, StartAttemptsBackOffOneTwoFiveFifteenThirtySixtyMinutes) {
  env.statuses = {nlohmann::json{{"current_status", 0}, {"error", "no peers"}}};
  env.start_result = true;
  run_for(6h);
  std::vector<double> minutes;
  for (double g : gaps(env.start_times)) minutes.push_back(g / 60);
  // Polls come every 30 s, so an attempt falls on the first poll at or after its back-off.
  ASSERT_GE(minutes.size(), 7u);
  // The first start, at 0 s, is not counted as an attempt, so "start attempt 1" is the second
  // call, one minute later. The seven gaps add up to 173 minutes, well inside the six hours, and
  // the repeated 60 shows the cap.
  EXPECT_EQ(std::vector<double>(minutes.begin(), minutes.begin() + 7), (std::vector<double>{1, 2, 5, 15, 30, 60, 60}));
  EXPECT_EQ(env.start_restart_flags[0], "fresh");
  // Later attempts ask for a restart, which stops the service before starting it.
  EXPECT_EQ(env.start_restart_flags[1], "restart");
  EXPECT_EQ(sdk_info(status).state, "waiting");
  // The detail shown to the user is the error text from the service's own status reply.
  EXPECT_EQ(sdk_info(status).detail, "no peers");
  auto attempts = lines_with("start attempt");
  ASSERT_GE(attempts.size(), 3u);
  EXPECT_EQ(attempts[0], "sdk: not sharing, start attempt 1 (backoff)");
  EXPECT_EQ(attempts[2], "sdk: not sharing, start attempt 3 (backoff)");
  EXPECT_EQ(status.sharing_seconds.load(), 0u);
}

TEST_F(OwnerLoop, WhileTheServiceSaysStartingNoAttemptComesBeforeFiveMinutes) {
  // Status 1 means the service is still starting, so the short early back-offs of one and two
  // minutes give way to 300 s between attempts. The run of 601 s just includes the one at 600 s.
  env.statuses = {nlohmann::json{{"current_status", 1}}};
  run_for(601s);
  EXPECT_EQ(env.start_times, (std::vector<double>{0, 300, 600}));
  EXPECT_EQ(sdk_info(status).state, "starting");
}

TEST_F(OwnerLoop, ASystemEventMakesTheNextAttemptAtOnce) {
  env.statuses = {nlohmann::json{{"current_status", 3}}};
  // The flag cuts the 30 s poll wait short at 10 s, and that poll starts the service without
  // regard to the back-off. The loop clears the flag, so one event gives one attempt.
  clock.on_reaching(10s, [this] { status.retry_now.store(true); });
  run_for(20s);
  EXPECT_EQ(env.start_times, (std::vector<double>{0, 10}));
  EXPECT_EQ(env.status_times, (std::vector<double>{0, 10}));
  EXPECT_THAT(env.lines, Contains("sdk: not sharing, start attempt 1 (system event)"));
  EXPECT_FALSE(status.retry_now.load());
}

TEST_F(OwnerLoop, ThreeFailedPollsInitialiseAgainAndAFailedPollIsNotCredited) {
  // Polls at 30, 60 and 90 s fail. The third failure in a row leads to a new initialize and start
  // at 90 s, and the poll that follows at once gets the last entry.
  env.statuses = {nlohmann::json{{"current_status", 2}}, std::string("connection refused"),
                  std::string("connection refused"), std::string("connection refused"),
                  nlohmann::json{{"current_status", 2}}};
  run_for(100s);
  EXPECT_EQ(env.init_times, (std::vector<double>{0, 90}));
  EXPECT_EQ(status.sharing_seconds.load(), 60u);  // the polls at 0 s and 90 s (after the restart)
  EXPECT_THAT(env.lines, Contains("sdk: status failed (3): connection refused"));
  EXPECT_THAT(env.lines, Contains("sdk: local service stopped answering, starting it again"));
  EXPECT_EQ(env.start_times.size(), 2u);
}

TEST_F(OwnerLoop, ADelegateShowsTheOwnerAndPostsConsentOnceTheOwnerKnowsItsDevice) {
  env.election = OwnerLoopEnv::Election::Busy;
  // The owner is known but has neither a device id nor a start time yet, so the delegate can show
  // its name but has no device to post consent for.
  env.live_owner = OwnerInfo{"other", "Other App", 55, std::nullopt, 1, std::nullopt, true};
  run_for(25s);
  EXPECT_EQ(sdk_info(status).state, "delegated");
  EXPECT_EQ(sdk_info(status).owner, "Other App");
  EXPECT_TRUE(sdk_info(status).running);
  EXPECT_TRUE(env.posted_for.empty());
  EXPECT_EQ(env.sdk_started, 0);
  // Several 10 s cycles pass in 25 s, yet the line about the owner is logged once only.
  EXPECT_EQ(lines_with("handled by").size(), 1u);

  // The second run sees the same owner with both values filled in: the id allows the consent post,
  // and the start time raises the started signal once.
  env.live_owner->device_id = "dev-9";
  env.live_owner->sdk_started_at = 2;
  run_for(40s);
  EXPECT_EQ(env.posted_for, (std::vector<std::string>{"dev-9"}));  // once, then it is on record
  EXPECT_EQ(env.sdk_started, 1);
  EXPECT_THAT(env.lines, Contains("sdk: the owner's SDK has started (owner status file)"));
  EXPECT_THAT(env.lines, Contains("sdk: consent recorded (for the shared device)"));
  EXPECT_EQ(stats.properties.back().second, false);  // is_sharing_owner
}

TEST_F(OwnerLoop, ADelegatesFailedConsentWaitsLongerEachTime) {
  env.election = OwnerLoopEnv::Election::Busy;
  // This owner has a device id, but reports_sdk_start is false, so its record will not tell when
  // its SDK starts. The delegate assumes a start after a minute instead, as the last check shows.
  env.live_owner = OwnerInfo{"other", "Other App", 55, std::string("dev-9"), 1, std::nullopt, false};
  env.consent_error = [](const std::string&) { return std::optional<std::string>("HTTP 500"); };
  run_for(200s);
  // Cycles are 10 s apart, so each post falls on the first cycle after its delay.
  EXPECT_EQ(gaps(env.consent_times), (std::vector<double>{20, 30, 60}));
  EXPECT_EQ(sdk_info(status).state, "delegated");
  EXPECT_THAT(env.lines, Contains("sdk: the owner's SDK has started (older owner, delegated for a minute)"));
}

TEST_F(OwnerLoop, TheNewOwnerWaitsForAPreviousOwnerStillRunning) {
  // Winning the election does not mean that the earlier owner is gone. Its record is still live
  // under pid 55, not this process's 100, so the loop waits for that process to exit.
  env.live_owner = OwnerInfo{"other", "Other App", 55, std::nullopt, 1, std::nullopt, true};
  run_for(1s);
  EXPECT_THAT(env.lines, Contains("sdk: waiting for the previous owner (Other App, pid 55) to exit"));
  EXPECT_THAT(env.lines, Contains("[wait 55]"));
  EXPECT_EQ(stats.properties.front().second, true);
}

TEST_F(OwnerLoop, TheCrashHoldBackShowsWaitingForAnHourThenElects) {
  status.hold_back.set(3600s);
  // One second more than the hold, so the first initialize at 3600 s falls inside the run. The
  // hold is cleared once it has been served.
  run_for(3601s);
  EXPECT_EQ(env.lines[0], "sdk: held back for 60 min after repeated crashes");
  ASSERT_FALSE(env.init_times.empty());
  EXPECT_EQ(env.init_times[0], 3600);
  EXPECT_FALSE(status.hold_back.get());
}

TEST_F(OwnerLoop, AStopDuringTheElectionLeavesTheStopsStateAlone) {
  env.election = OwnerLoopEnv::Election::Busy;
  // The state a stop would have set. After the election wait the loop must notice that its
  // generation is old and return without writing "delegated" over it.
  set_sharing_state(status, "off", std::nullopt);
  run_for(5s);  // the generation moves on inside the 10 s election wait
  EXPECT_EQ(sdk_info(status).state, "off");
  EXPECT_TRUE(lines_with("handled by").empty());
}

// A clock that sleeps whole waits: each sleep moves fake time on at once and is kept.
class WakingClock final : public SharingClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) override { now_ += d; }
  bool wakes_early() override { return true; }
  // Ignores the wake and the generation and sleeps the full time, so naps shows exactly how the
  // wait was divided. The kept value is cut to whole seconds, while the clock moves on by the
  // exact duration.
  void sleep_until_woken(std::chrono::nanoseconds d, SharingWake&, std::uint64_t) override {
    naps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    now_ += d;
  }
  std::uint64_t wall_subsec_nanos() override { return 20; }
  std::uint64_t unix_secs() override { return 1'700'000'000; }
  std::vector<std::chrono::seconds> naps;

 private:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
};

TEST(SharingWait, SleepsThroughAWaitWakingOnlyForADueReport) {
  SharingStatus status;
  WakingClock clock;
  kvtest::StatsRecorder stats;
  status.clock = &clock;
  status.stats = stats.sink();
  // The wait goes on only while this number equals status.generation, so the test takes the newest
  // one.
  const std::uint64_t generation = ++status.generation;

  // With no report pending, the whole wait is one sleep.
  EXPECT_TRUE(wait_while_current(status, generation, 30s));
  EXPECT_EQ(clock.naps, (std::vector<std::chrono::seconds>{30s}));

  // A state that must hold 60 s before its report: one sleep to that moment, then the rest.
  clock.naps.clear();
  set_sharing_state(status, "error", std::string("down"));
  EXPECT_TRUE(wait_while_current(status, generation, 90s));
  // The 90 s wait is split at the moment the report falls due: 60 s, then the remaining 30 s. The
  // event is sent during the wait, without any further call.
  EXPECT_EQ(clock.naps, (std::vector<std::chrono::seconds>{60s, 30s}));
  ASSERT_EQ(stats.events.size(), 1u);
  EXPECT_EQ(stats.events[0].first, "sharing_state_changed");
}

TEST(SharingWait, ARaiseEndsARealSleepAtOnce) {
  SharingStatus status;  // the system clock
  kvtest::StatsRecorder stats;
  status.stats = stats.sink();
  const std::uint64_t generation = ++status.generation;
  struct Case {
    const char* what;
    std::function<void()> act;
    bool expected;
  };
  // Each case changes the status first and raises the wake second, so the woken wait finds the new
  // value. The stop case must stay last: it makes generation outdated, and later waits with that
  // number would return false.
  const Case cases[] = {
      {"system event",
       [&] {
         status.retry_now.store(true);
         status.wake.raise();
       },
       true},
      {"stop",
       [&] {
         ++status.generation;
         status.wake.raise();
       },
       false},
  };
  for (const auto& c : cases) {
    // A flag left over from the system event would otherwise end the next case's wait before its
    // own act.
    status.retry_now.store(false);
    std::thread later([&] {
      // Gives the wait time to fall asleep first, so the raise has a real sleep to end.
      std::this_thread::sleep_for(50ms);
      c.act();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_while_current(status, generation, 3600s), c.expected) << c.what;
    // The bound is generous for slow machines but far below the 3600 s asked for, so only a wait
    // that was cut short can meet it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.what;
    // Joined within the loop because the thread uses c by reference.
    later.join();
  }
}

}  // namespace
