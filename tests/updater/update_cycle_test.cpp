/*
 * Drives the update cycle without real servers, waiting or installer. A test queues answers in
 * FakeEnv, calls run_once and compares the sleeps, log lines, tracked events and saved state. A
 * pass sits out a pause, checks, downloads, waits until the user is idle, checks again, verifies
 * once more and installs. It returns true when the cycle should go on, and false after a
 * successful install or a relaunch. State is saved in a scratch folder, so failure counts, pauses
 * and announcements carry over between passes of one test.
 */
#include "shell/updater/update_cycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/jitter.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace kvtest {
namespace {

using namespace std::chrono_literals;
using fw::update::UpdateError;
using fw::update::UpdateErrorKind;
using testing::ElementsAre;
using testing::HasSubstr;
using tolvik::CheckOutcome;
using tolvik::InstallResult;
using tolvik::NoUpdate;
using tolvik::ReleaseChannel;
using tolvik::ServerError;
using tolvik::State;
using tolvik::UpdateOffer;

// Unix seconds at which each FakeEnv starts; the tests set their pauses relative to it.
constexpr std::uint64_t kStart = 1'700'000'000;

UpdateOffer offer(const std::string& version, const std::string& signature = "sig", bool rollback = false) {
  UpdateOffer o;
  o.update.version = version;
  o.update.signature = signature;
  o.rollback = rollback;
  return o;
}

// The two kinds differ on purpose: the failure event's error_kind must be "timeout", the kind of
// the first server in the list.
std::vector<ServerError> all_failed() {
  return {ServerError{"a.example", "operation timed out", "timeout"},
          ServerError{"b.example", "connection refused", "connect"}};
}

// A fake world on a clock that moves only when the cycle sleeps.
class FakeEnv : public tolvik::UpdaterEnv {
 public:
  explicit FakeEnv(std::filesystem::path folder) : folder_(std::move(folder)) {}

  timespec realtime() override { return timespec{static_cast<time_t>(now_), subsec_ns}; }
  std::uint64_t now_unix() override { return now_; }
  // Both clocks read the same counter, so it makes no difference to a test which of them a
  // duration is measured with.
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now_));
  }
  void sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    // The clock moves by whole seconds: a sleep of 48.6 s is kept exactly in sleeps but advances
    // the time by 48 s.
    now_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    events.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  std::string local_date() override { return date; }
  std::filesystem::path data_folder() override { return folder_; }
  std::string running_version() override { return "0.3.5"; }
  CheckOutcome check_servers() override {
    events.push_back("check");
    // An exhausted queue means "no update", so a test lists only the answers it cares about.
    if (checks.empty()) return NoUpdate{};
    auto next = checks.front();
    checks.pop_front();
    return next;
  }
  std::optional<std::string> user_busy_reason(std::uint64_t threshold) override {
    thresholds.push_back(threshold);
    // An exhausted queue means the user is idle. A queued nullopt is one idle answer and is needed
    // when a busy reason has to follow it.
    if (busy.empty()) return std::nullopt;
    auto next = busy.front();
    busy.pop_front();
    return next;
  }
  std::variant<std::string, UpdateError> download(const UpdateOffer&) override {
    events.push_back("download");
    // Takes three seconds whether the download succeeds or fails; the tests find them again as the
    // "seconds" of update_downloaded.
    now_ += 3;
    return download_result;
  }
  std::optional<UpdateError> verify(const UpdateOffer&, const std::string&) override {
    events.push_back("verify");
    return verify_error;
  }
  InstallResult install(const UpdateOffer&, const std::string& installer) override {
    events.push_back("install " + installer);
    // The state has to be read at this moment: the pending record must already be on disk when the
    // installer starts, and it is cleared again if the install fails.
    state_at_install = tolvik::load_update_state(folder_);
    return install_result;
  }
  void track(const std::string& event, const nlohmann::ordered_json& properties) override {
    // nlohmann::json sorts its keys, so the order in which they were sent is lost in this copy;
    // tracked_keys keeps it.
    tracked.emplace_back(event, properties);
    std::vector<std::string> keys;
    for (const auto& [key, value] : properties.items()) keys.push_back(key);
    tracked_keys.push_back(std::move(keys));
  }
  void log(const std::string& line) override {
    lines.push_back(line);
    events.push_back("log " + line);
  }
  bool installer_launched() override { return launched; }
  void flush_analytics(std::chrono::milliseconds budget) override {
    events.push_back("flush " + std::to_string(budget.count()));
  }
  void relaunch_and_exit() override { events.push_back("relaunch"); }

  std::vector<std::string> tracked_names() const {
    std::vector<std::string> names;
    for (const auto& [name, props] : tracked) names.push_back(name);
    return names;
  }
  // Finds the newest event of that name. For a name that was not tracked it gives a static null,
  // which keeps the reference valid: comparing it with an object fails the test, and indexing it
  // by a key throws. A returned reference into tracked ends with the next track call or clear.
  const nlohmann::json& last(const std::string& name) const {
    for (auto it = tracked.rbegin(); it != tracked.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    static const nlohmann::json none;
    return none;
  }
  // Reads the file anew on each call, so a test sees what the cycle saved and not what it holds in
  // memory.
  State state() const { return tolvik::load_update_state(folder_); }
  void set_state(const State& s) { tolvik::save_update_state(folder_, s); }
  std::uint64_t now() const { return now_; }
  void set_now(std::uint64_t t) { now_ = t; }

  // Decides the jitter: waits are scaled to 80 % plus this number modulo 41. The default 0 gives
  // 80 %, 20 gives 100 % and 40 gives 120 %.
  long subsec_ns = 0;
  std::string date = "2026-12-19";
  std::deque<CheckOutcome> checks;
  std::deque<std::optional<std::string>> busy;
  // 3000 bytes are logged as 2 KB, since the size is divided by 1024 and rounded down.
  std::variant<std::string, UpdateError> download_result = std::string(3000, 'i');
  std::optional<UpdateError> verify_error;
  InstallResult install_result{true, std::nullopt};
  bool launched = false;
  State state_at_install;

  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::uint64_t> thresholds;
  std::vector<std::string> events, lines;
  std::vector<std::pair<std::string, nlohmann::json>> tracked;
  std::vector<std::vector<std::string>> tracked_keys;  // each event's keys in the order sent

 private:
  std::filesystem::path folder_;
  std::uint64_t now_ = kStart;
};

class CycleTest : public testing::Test {
 protected:
  // Makes a new cycle on each call. What two of them share is the environment and the state file,
  // as it would be after a restart of the app.
  tolvik::UpdateCycle cycle(ReleaseChannel channel = ReleaseChannel::Stable) { return {env, channel}; }
  // Stands before env because env takes its path while being constructed.
  ScratchDir dir;
  FakeEnv env{dir.path()};
};

TEST_F(CycleTest, FirstWaitIsJitteredByTheClocksNanoseconds) {
  // Stable starts from 600 s: 0 ns gives 480 s, 40 ns gives 720 s, and 41 ns wraps round to 480 s.
  // Staging starts from 60 s: 1 ns means 81 %, which is 48.6 s.
  const std::tuple<ReleaseChannel, long, time_t, std::chrono::nanoseconds> cases[] = {
      {ReleaseChannel::Stable, 0, 5, 480s},     {ReleaseChannel::Stable, 40, 5, 720s},
      {ReleaseChannel::Stable, 41, 5, 480s},    {ReleaseChannel::Staging, 20, 5, 60s},
      {ReleaseChannel::Staging, 1, 5, 48600ms}, {ReleaseChannel::Stable, 40, -1, 480s},
  };
  for (const auto& [channel, ns, secs, expected] : cases) {
    tolvik::UpdateCycle c(env, channel);
    env.subsec_ns = ns;
    env.sleeps.clear();
    // FakeEnv counts unsigned seconds, so this row calls the jitter function directly. Its 40 ns
    // would give 720 s on a clock after 1970.
    if (secs < 0) {
      // A clock before 1970 always gives 80 %.
      EXPECT_EQ(tolvik::jittered_at(600, timespec{-5, ns}), 480s);
      continue;
    }
    c.first_wait();
    EXPECT_THAT(env.sleeps, ElementsAre(expected)) << ns;
  }
}

TEST_F(CycleTest, PauseSleepsInStepsAndShowsTheComingSleep) {
  State s;
  s.fails = 3;
  // 90,000 s are four sleeps of 21,600 s and one of 3,600 s. That makes five pause lines, and the
  // check result is the sixth line. The first line says 360 minutes although 1,500 are left,
  // because it names the coming sleep and not the whole rest.
  s.paused_until = kStart + 90'000;
  env.set_state(s);
  env.checks = {NoUpdate{}};
  ASSERT_TRUE(cycle().run_once());
  EXPECT_EQ(env.lines[0], "update: paused after 3 failures, next try in 360 min");
  EXPECT_EQ(env.lines[4], "update: paused after 3 failures, next try in 60 min");
  EXPECT_EQ(env.lines[5], "update: checked stable, nothing to install");
  EXPECT_EQ(std::vector<std::string>(env.events.begin(), env.events.begin() + 9),
            (std::vector<std::string>{"log " + env.lines[0], "sleep 21600", "log " + env.lines[1], "sleep 21600",
                                      "log " + env.lines[2], "sleep 21600", "log " + env.lines[3], "sleep 21600",
                                      "log " + env.lines[4]}));
  EXPECT_EQ(env.sleeps[4], 3600s);
}

TEST_F(CycleTest, StagingPauseIsLookedAtEveryTenMinutes) {
  State s;
  s.fails = 4;
  // 1500 s split into 600, 600 and 300 s, hence 10, 10 and 5 minutes.
  s.paused_until = kStart + 1500;
  env.set_state(s);
  ASSERT_TRUE(cycle(ReleaseChannel::Staging).run_once());
  EXPECT_THAT(std::vector<std::string>(env.lines.begin(), env.lines.begin() + 3),
              ElementsAre("update: paused after 4 failures, next try in 10 min",
                          "update: paused after 4 failures, next try in 10 min",
                          "update: paused after 4 failures, next try in 5 min"));
}

TEST_F(CycleTest, ThreeFailedRoundsReportTheCheckButCountNothing) {
  State s;
  // Starts at one so that the final comparison shows both things: failed checks neither raise the
  // count nor reset it.
  s.fails = 1;
  env.set_state(s);
  // Fixes the jitter at 80 %: the waits between rounds, 180 s and 1200 s, become 144 s and 960 s.
  env.subsec_ns = 0;
  env.checks = {all_failed(), all_failed(), all_failed()};
  ASSERT_TRUE(cycle().run_once());
  const std::string joined = "a.example: operation timed out | b.example: connection refused";
  EXPECT_THAT(env.lines, ElementsAre("update: check failed on every server (" + joined + "); try 2 again in 144 s",
                                     "update: check failed on every server (" + joined + "); try 3 again in 960 s",
                                     "update: check failed on every server (3 tries): " + joined));
  // Three rounds lead to one pair of events; the number of tries travels in "attempts".
  EXPECT_THAT(env.tracked_names(), ElementsAre("update_check", "update_failed"));
  EXPECT_EQ(env.last("update_check"), (nlohmann::json{{"result", "error"}, {"to", nullptr}, {"channel", "stable"}}));
  EXPECT_EQ(env.last("update_failed"),
            (nlohmann::json{{"error", joined},
                            {"error_kind", "timeout"},
                            {"servers",
                             {{{"host", "a.example"}, {"kind", "timeout"}, {"error", "operation timed out"}},
                              {{"host", "b.example"}, {"kind", "connect"}, {"error", "connection refused"}}}},
                            {"stage", "check"},
                            {"from", "0.3.5"},
                            {"channel", "stable"},
                            {"attempts", 3}}));
  EXPECT_EQ(env.state().fails, 1u);
  EXPECT_EQ(env.sleeps.back(), 17280s);  // the cycle wait, 80 % of six hours
}

TEST_F(CycleTest, StagingRoundsAndWaitsAreShorter) {
  env.subsec_ns = 40;  // 120 %
  env.checks = {all_failed(), all_failed(), all_failed()};
  ASSERT_TRUE(cycle(ReleaseChannel::Staging).run_once());
  // 120 % of 30 s and 120 s between the rounds, then 120 % of 600 s as the cycle wait.
  EXPECT_THAT(env.sleeps, ElementsAre(36s, 144s, 720s));
  EXPECT_THAT(env.lines[0], HasSubstr("; try 2 again in 36 s"));
  EXPECT_THAT(env.lines[1], HasSubstr("; try 3 again in 144 s"));
  EXPECT_EQ(env.last("update_failed")["channel"], "staging");

  env.sleeps.clear();
  env.checks = {offer("0.3.6"), all_failed(), offer("0.3.6")};
  // The first answer costs a busy wait of 20 s. The idle answer after it leads to the re-check
  // that fails and costs 60 s, the third leads to the good re-check, and the fourth confirms that
  // the user is still idle. Neither wait is jittered, although the jitter is still set to 120 %.
  env.busy = {"user active", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(cycle(ReleaseChannel::Staging).run_once());
  EXPECT_THAT(env.sleeps, ElementsAre(20s, 60s));
  // Staging asks for 90 s of idleness, stable for 600 s.
  EXPECT_THAT(env.thresholds, testing::Each(90u));
  EXPECT_EQ(env.state().pending->channel, "staging");
}

TEST_F(CycleTest, DailyCheckEventGoesOutOncePerLocalDay) {
  // The first pass uses up the three failures, and the two later passes take one answer each.
  env.checks = {all_failed(), all_failed(), all_failed(), NoUpdate{}, NoUpdate{}};
  auto c = cycle();
  ASSERT_TRUE(c.run_once());
  ASSERT_TRUE(c.run_once());
  // The failed check already used up this day's event, so the "none" of the second pass is not
  // sent.
  EXPECT_THAT(env.tracked_names(), ElementsAre("update_check", "update_failed"));
  // The date is set by hand and does not follow the fake clock, however long the cycle has slept.
  env.date = "2026-12-20";
  ASSERT_TRUE(c.run_once());
  EXPECT_THAT(env.tracked_names(), ElementsAre("update_check", "update_failed", "update_check"));
  EXPECT_EQ(env.last("update_check")["result"], "none");
  EXPECT_EQ(env.state().check_day, "2026-12-20");
}

TEST_F(CycleTest, FailedDownloadsCountWithTheirStageAndAnnounceOnce) {
  // All three errors come out of download, yet two are reported as "verify": the stage follows the
  // kind of the error and not the call that returned it.
  const std::pair<UpdateError, const char*> cases[] = {
      {UpdateError{UpdateErrorKind::Minisign, "minisign: the signature was made with another key", {}}, "verify"},
      {UpdateError{UpdateErrorKind::VersionMismatch, "the signature is for version 0.3.7, not 0.3.6", {}}, "verify"},
      {UpdateError{UpdateErrorKind::Timeout, "could not download the installer: operation timed out", {}}, "download"},
  };
  auto c = cycle();
  std::uint32_t fails = 0;
  for (const auto& [error, stage] : cases) {
    // A single offer per pass is enough, because a failed download ends the pass before the
    // re-check.
    env.checks = {offer("0.3.6")};
    env.download_result = error;
    env.tracked.clear();
    ASSERT_TRUE(c.run_once());
    ++fails;
    EXPECT_EQ(env.last("update_failed"), (nlohmann::json{{"stage", stage},
                                                         {"error", error.text},
                                                         {"from", "0.3.5"},
                                                         {"to", "0.3.6"},
                                                         {"channel", "stable"},
                                                         {"fails", fails}}));
    EXPECT_EQ(env.lines.back(), std::string("update: ") + stage + " of 0.3.6 failed (" + error.text + "); failure " +
                                    std::to_string(fails) + " of 3");
    EXPECT_THAT(env.tracked_keys.back(), ElementsAre("stage", "error", "from", "to", "channel", "fails"));
  }
  int announced = 0;
  for (const auto& line : env.lines) announced += line == "update: 0.3.6 available (running 0.3.5)";
  // The log line is written for each of the three offers. What is held back for a known version is
  // the update_available event, which the next test checks.
  EXPECT_EQ(announced, 3);
  EXPECT_EQ(env.state().announced, "0.3.6");
  // 604,800 s are seven days. The comparison is "at least" because the clock had already moved on
  // before the third failure.
  EXPECT_GE(env.state().paused_until, kStart + 604'800);
  // The third failure paused the updater: the next pass asks nobody until the week is over.
  env.events.clear();
  env.checks = {NoUpdate{}};
  // This one call sleeps through the rest of the week in six-hour steps and then checks once, so
  // the clock ends at or past paused_until.
  ASSERT_TRUE(c.run_once());
  EXPECT_EQ(env.events.front(), "log update: paused after 3 failures, next try in 360 min");
  EXPECT_EQ(std::count(env.events.begin(), env.events.end(), "check"), 1);
  EXPECT_GE(env.now(), env.state().paused_until);
}

TEST_F(CycleTest, SecondOfferOfAnAnnouncedVersionIsNotAnnouncedAgain) {
  State s;
  s.announced = "0.3.6";
  env.set_state(s);
  env.checks = {offer("0.3.6"), offer("0.3.7", "sig", false)};
  // The failing download ends both passes before an install. Two failures stay below the three
  // that start a pause, so the second pass can check at once.
  env.download_result = UpdateError{UpdateErrorKind::Network, "connection refused", {}};
  auto c = cycle();
  ASSERT_TRUE(c.run_once());
  EXPECT_THAT(env.tracked_names(), ElementsAre("update_check", "update_failed"));
  ASSERT_TRUE(c.run_once());
  EXPECT_THAT(env.tracked_names(), ElementsAre("update_check", "update_failed", "update_available", "update_failed"));
  EXPECT_EQ(env.last("update_available"),
            (nlohmann::json{{"from", "0.3.5"}, {"to", "0.3.7"}, {"rollback", false}, {"channel", "stable"}}));
}

TEST_F(CycleTest, IdleWaitLogsEachNewReasonAndInstallsAfterTheReCheck) {
  // One answer for the first check and three for the re-checks, of which the first fails. A failed
  // re-check keeps the download and tries again later, unlike an answer without the offer, which
  // drops it.
  env.checks = {offer("0.3.6", "sig", true), all_failed(), offer("0.3.6", "sig", true), offer("0.3.6", "sig", true)};
  // Each busy answer costs 60 s. The second "window open" and the last "user active" repeat the
  // reason already logged and add no line. The idle answer that follows a good re-check is asked
  // for separately, as the user may have come back during the check.
  env.busy = {"window open", "window open", "user active", std::nullopt,  // first re-check fails
              std::nullopt,                                               // second re-check
              "user active",                                              // busy again after it
              "user active", std::nullopt,                                // third re-check
              std::nullopt};
  EXPECT_FALSE(cycle().run_once());
  EXPECT_THAT(env.lines,
              ElementsAre("update: 0.3.6 available (rollback) (running 0.3.5)",
                          "update: 0.3.6 downloaded and verified (2 KB in 3 s)",
                          "update: 0.3.6 ready, waiting (window open)", "update: 0.3.6 ready, waiting (user active)",
                          "update: re-check before install failed: a.example: operation timed out | b.example: "
                          "connection refused",
                          "update: 0.3.6 ready, waiting (user active, after the re-check)",
                          "update: installing 0.3.6 (from 0.3.5), relaunch hidden"));
  // The installer gets exactly the bytes that download returned, and no other event lies between
  // their verification and the install.
  EXPECT_EQ(env.events.back(), "install " + std::string(3000, 'i'));
  EXPECT_EQ(env.events[env.events.size() - 2], "verify");
  // The time is copied from the record itself, so the comparison covers the versions, the channel
  // and the rollback flag but not the time.
  EXPECT_EQ(env.state_at_install.pending,
            (tolvik::Pending{"0.3.5", "0.3.6", "stable", true, env.state_at_install.pending->at}));
  EXPECT_THAT(env.thresholds, testing::Each(600u));
  EXPECT_EQ(env.last("update_downloaded"), (nlohmann::json{{"from", "0.3.5"},
                                                           {"to", "0.3.6"},
                                                           {"rollback", true},
                                                           {"channel", "stable"},
                                                           {"bytes", 3000},
                                                           {"seconds", 3}}));
  // Busy waits of 60 s, the failed re-check's 180 s; nothing jittered.
  std::vector<std::chrono::nanoseconds> waits(env.sleeps.begin(), env.sleeps.end());
  EXPECT_THAT(waits, ElementsAre(60s, 60s, 60s, 180s, 60s, 60s));
}

TEST_F(CycleTest, ChangedOrVanishedOfferAtTheReCheckIsDropped) {
  // Version and signature must both equal those of the downloaded offer. The last row keeps
  // version 0.3.6 but has another signature, so the downloaded file may no longer be the one on
  // offer.
  const CheckOutcome rechecks[] = {NoUpdate{}, offer("0.3.7"), offer("0.3.6", "other signature")};
  for (const auto& recheck : rechecks) {
    env.checks = {offer("0.3.6"), recheck};
    env.events.clear();
    env.lines.clear();
    ASSERT_TRUE(cycle(ReleaseChannel::Staging).run_once());
    EXPECT_EQ(env.lines.back(), "update: 0.3.6 is no longer offered; not installing it");
    EXPECT_THAT(env.events, testing::Not(testing::Contains(testing::StartsWith("install "))));
    // A withdrawn offer is not a failure and brings the updater no closer to a pause.
    EXPECT_EQ(env.state().fails, 0u);
  }
}

TEST_F(CycleTest, InstallThatReturnsClearsPendingAndCountsTheFailure) {
  // The first offer answers the check, the second the re-check; with one alone, the empty queue
  // would make the offer vanish before the install.
  env.checks = {offer("0.3.6"), offer("0.3.6")};
  env.install_result = InstallResult{false, UpdateError{UpdateErrorKind::Io, "cannot create /tmp/x: No space", {}}};
  ASSERT_TRUE(cycle().run_once());
  // The record saved just before the install has to go, because the running version did not
  // change.
  EXPECT_FALSE(env.state().pending);
  EXPECT_EQ(env.state().fails, 1u);
  EXPECT_EQ(env.last("update_failed")["stage"], "install");
  EXPECT_EQ(env.last("update_failed")["error"], "cannot create /tmp/x: No space");
  // installer_launched is false here, so the app keeps running and the cycle goes on.
  EXPECT_THAT(env.events, testing::Not(testing::Contains("relaunch")));

  // The second check of the signature fails: no install, stage "install" all the same.
  env.checks = {offer("0.3.6"), offer("0.3.6")};
  // Acts on the check before the install only; FakeEnv's download still succeeds, so the pass gets
  // that far.
  env.verify_error = UpdateError{UpdateErrorKind::Minisign, "minisign: signature verification failed", {}};
  env.events.clear();
  ASSERT_TRUE(cycle().run_once());
  EXPECT_THAT(env.events, testing::Not(testing::Contains(testing::StartsWith("install "))));
  EXPECT_EQ(env.last("update_failed")["error"], "minisign: signature verification failed");
  EXPECT_EQ(env.last("update_failed")["stage"], "install");
}

TEST_F(CycleTest, InstallerThatDidNotStartAfterTheHookRelaunchesTheApp) {
  env.checks = {offer("0.3.6"), offer("0.3.6")};
  // The result carries no error, so the text "installer did not start" comes from the cycle
  // itself.
  env.install_result = InstallResult{false, std::nullopt};
  // This makes the difference to the test above: a failed install now ends in a relaunch, and
  // run_once returns false although nothing was installed.
  env.launched = true;
  EXPECT_FALSE(cycle().run_once());
  EXPECT_EQ(env.last("update_failed")["error"], "installer did not start");
  // The failure is counted and logged first, and the flush comes before the relaunch so that the
  // event just tracked can still go out before the app exits.
  auto tail = std::vector<std::string>(env.events.end() - 4, env.events.end());
  EXPECT_THAT(tail, ElementsAre("log update: install of 0.3.6 failed (installer did not start); failure 1 of 3",
                                "log update: installer did not start; restarting the app", "flush 1500", "relaunch"));
}

}  // namespace
}  // namespace kvtest
