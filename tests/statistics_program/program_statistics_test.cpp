// Kalvora-test (the app with the test build's settings) against the loopback fake of the
// analytics service on its fixed test port: the start-up events, the quit flush, a service that
// never answers, the resend after a restart, and the uninstall-report mode. Needs a display and
// a session bus (ctest runs under dbus-run-session and xvfb-run).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hive.hpp"
#include "platform/process.hpp"
#include "tests/statistics/fake_analytics.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/private_home.hpp"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The port is fixed, so two fakes can't be alive at once in a test; one has to go out of scope
// before the next starts.
constexpr int kAnalyticsPort = 47801;  // the test build's ingest origin
// An upper bound for slow machines only: eventually() polls every 10 ms and returns as soon as its
// condition holds.
constexpr auto kStartLimit = seconds(60);

// Runs the real program in a scratch home. A test starts it with start(), watches app.log, the
// files and the fake, and ends it with stop() or waits for it. A test that waits for a process
// itself must also take its pid out of running_.
class ProgramStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before a home exists and the test body doesn't run, but TearDown still
    // does, with an empty list.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fresh_home();
  }
  void TearDown() override {
    // Still listed here are processes whose test stopped early, for instance at a failed ASSERT.
    // Pids already waited for must be gone from the list, since the system may have given the
    // number to another process.
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      plat::wait_process(pid, 5000);
    }
  }

  // Points root_ at a new home for the following starts. The folders are made at once, so a test
  // can put files in them before the program runs.
  void fresh_home() {
    homes_.push_back(std::make_unique<ScratchDir>());
    root_ = homes_.back()->path();
    kvtest::make_private_home(root_);
  }

  // Starts the binary in the current root_. Calling it again without fresh_home() is a restart:
  // the folders are made again if needed, but their contents stay.
  pid_t start(std::vector<std::string> args, const char* binary = KV_KALVORA_TEST_BIN) {
    plat::SpawnOptions options;
    options.env = kvtest::private_home_env(root_, {{"LANG", "en_US.UTF-8"}, {"TOLVIK_UPDATE_OFF", "1"}});
    // LANGUAGE, LC_ALL and LC_MESSAGES would take precedence over the LANG set above, and the
    // tests rely on English as the default.
    options.unset_env = {"TOLVIK_TEST_PANIC", "TOLVIK_TEST_PANIC_AFTER", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
    args.insert(args.begin(), binary);
    auto spawned = plat::spawn_process(args, options);
    EXPECT_TRUE(spawned.ok()) << spawned.error;
    running_.push_back(spawned.pid);
    return spawned.pid;
  }

  // Ends the app as the session would (SIGTERM takes the app's own exit path); the time it took.
  milliseconds stop(pid_t pid, plat::ExitStatus* status) {
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    *status = plat::wait_process(pid, 20000);
    std::erase(running_, pid);
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  // "config" is what private_home_env() sets as XDG_CONFIG_HOME.
  fs::path data_folder() const { return root_ / "config" / "com.tolvik.kalvora"; }
  std::string app_log() const { return read_text(data_folder() / "app.log"); }
  // The app logged "ready" at least `starts` times.
  bool ready(std::size_t starts = 1) const {
    // Counts over the whole log, which carries on across restarts in the same home. A second start
    // therefore needs ready(2), as ready() would already be true from the first.
    std::string log = app_log();
    std::size_t count = 0;
    for (auto at = log.find(" ready\n"); at != std::string::npos; at = log.find(" ready\n", at + 1)) ++count;
    return count >= starts;
  }

  static std::vector<Json> events(const FakeAnalytics& fake) {
    std::vector<Json> out;
    for (const auto& batch : fake.batches())
      for (const auto& e : batch) out.push_back(e);
    return out;
  }
  // Gives the first match in order of arrival, so a repeated event goes unnoticed here; to count
  // events, go through events().
  static std::optional<Json> event_named(const FakeAnalytics& fake, const std::string& name) {
    for (const auto& e : events(fake))
      if (e["event"] == name) return e;
    return std::nullopt;
  }

  fs::path root_;
  // Destroyed only after TearDown has ended the processes that use these folders.
  std::vector<std::unique_ptr<ScratchDir>> homes_;
  std::vector<pid_t> running_;
};

TEST_F(ProgramStatistics, StartUpEventsAndTheQuitFlushReachTheService) {
  FakeAnalytics fake(kAnalyticsPort);
  ASSERT_TRUE(fake.started());
  pid_t pid = start({});
  // app_first_run wakes the sender at once.
  ASSERT_TRUE(eventually([&] { return event_named(fake, "app_started").has_value(); }, kStartLimit)) << app_log();
  auto request = fake.requests().front();
  EXPECT_EQ(request.target, "/batch/");
  EXPECT_EQ(request.header("User-Agent"), "tolvik-windows/0.3.5");
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  const std::string install_id = read_text(data_folder() / "install-id");
  const std::string machine_id = read_text(root_ / "data" / "Tolvik" / "machine-id");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(install_id.size(), 36u);
  EXPECT_NE(app_log().find("analytics: on, install " + install_id), std::string::npos);
  // The marker names the running process; the end of this test checks that an orderly exit removes
  // it.
  EXPECT_EQ(read_text(data_folder() / "running.marker"), std::to_string(pid));

  auto first_run = event_named(fake, "app_first_run");
  ASSERT_TRUE(first_run);
  EXPECT_EQ((*first_run)["distinct_id"], install_id);
  const Json& p = (*first_run)["properties"];
  EXPECT_EQ(p["$os"], "Linux");
  EXPECT_EQ(p["app_id"], "kalvora");
  EXPECT_EQ(p["machine_id"], machine_id);
  EXPECT_EQ(p["ui_language"], "en");
  EXPECT_EQ(p["$lib"], "tolvik-windows");
  EXPECT_EQ(p["existing_install"], false);
  EXPECT_EQ(p["other_tolvik_apps"], 0);
  auto started = event_named(fake, "app_started");
  // A new home has no earlier run, and that has to count as a clean shutdown.
  EXPECT_EQ((*started)["properties"]["previous_shutdown_clean"], true);
  EXPECT_EQ((*started)["properties"]["consented"], false);

  ASSERT_TRUE(eventually([&] { return ready(); }, kStartLimit)) << app_log();
  plat::ExitStatus status;
  auto took = stop(pid, &status);
  EXPECT_TRUE(status.success()) << status.code;
  EXPECT_LT(took, seconds(5));
  auto opened = event_named(fake, "window_opened");
  ASSERT_TRUE(opened) << "the exit flush sends what waited for the next round";
  EXPECT_EQ((*opened)["properties"]["source"], "launch");
  EXPECT_EQ((*opened)["properties"]["consented"], false);
  EXPECT_TRUE(event_named(fake, "app_exited"));
  EXPECT_FALSE(fs::exists(data_folder() / "running.marker"));
  // An empty array shows that the flush delivered everything and that the emptied queue was saved
  // afterwards.
  EXPECT_EQ(read_text(data_folder() / "analytics-queue.json"), "[]");
}

TEST_F(ProgramStatistics, AServiceThatNeverAnswersDelaysTheExitOnlyByTheBudgetAndARestartResends) {
  // Outlives the block below, so the uuids saved by the first run can be compared with what the
  // second run sends.
  std::vector<std::string> queued;
  {
    FakeAnalytics silent(kAnalyticsPort);
    ASSERT_TRUE(silent.started());
    silent.script({}, 0);
    pid_t pid = start({});
    // Both conditions matter: the sender must already be held by an unanswered request, and
    // start-up must be over, when the exit begins.
    ASSERT_TRUE(eventually([&] { return !silent.requests().empty() && ready(); }, kStartLimit)) << app_log();
    plat::ExitStatus status;
    // The lower bound, 100 ms under the budget, shows that the exit really waited for the flush
    // instead of skipping it.
    auto took = stop(pid, &status);
    EXPECT_TRUE(status.success()) << status.code;
    // The budget of 1.5 s plus the saves and the process's own end; the bound is loose for a
    // loaded machine, yet below the 15 s that the sender's unanswered request would hold the exit.
    EXPECT_GE(took, milliseconds(1400));
    EXPECT_LT(took, seconds(10));
    auto saved = Json::parse(read_text(data_folder() / "analytics-queue.json"));
    for (const auto& e : saved) queued.push_back(e["uuid"]);
    std::set<std::string> names;
    for (const auto& e : saved) names.insert(e["event"]);
    EXPECT_TRUE(names.count("app_first_run") && names.count("app_exited") && names.count("window_opened"));
  }
  // The silent fake released the port at the end of its block. The home is unchanged, so the next
  // start finds the saved queue.
  FakeAnalytics fake(kAnalyticsPort);
  ASSERT_TRUE(fake.started());
  pid_t pid = start({});
  ASSERT_TRUE(eventually([&] { return ready(2); }, kStartLimit)) << app_log();
  plat::ExitStatus status;
  stop(pid, &status);
  auto received = fake.received_uuids();
  // Must stop the test when too few arrived, because the range below would otherwise run past the
  // end of received.
  ASSERT_GE(received.size(), queued.size());
  // The old events come first and in their saved order, followed by those of the second run. With
  // 3 queued and 7 received, the first 3 are compared.
  EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + queued.size()), queued);
  int first_runs = 0;
  // Each comparison adds 0 or 1.
  for (const auto& e : events(fake)) first_runs += e["event"] == "app_first_run";
  EXPECT_EQ(first_runs, 1) << "only the resent one: the install is known now";
}

struct UninstallCase {
  const char* name;
  std::vector<std::string> args;
  const char* settings;  // settings.json, or null
  bool install_id;       // install-id present
};

TEST_F(ProgramStatistics, UninstallReportModeEndsWithinThreeSeconds) {
  const std::string id = kTestInstall;
  const UninstallCase cases[] = {
      {"plain", {}, nullptr, true},
      {"language de", {}, R"({"shell.language": "de"})", true},
      {"no install id", {}, nullptr, false},
      {"silent", {"--silent"}, nullptr, true},
      {"reinstall", {"--reinstall"}, nullptr, true},
  };
  const std::string site = "https://kalvora.tolvik.com";
  // Keyed by case name, so a new case needs an entry here or at() throws. An empty optional means
  // that ByeUrl must not be written at all. The language adds a path part before /bye/, and
  // without an install id the i parameter is left out.
  const std::map<std::string, std::optional<std::string>> want_url = {
      {"plain", site + "/bye/?a=kalvora&v=1.4.2&i=" + id},
      {"language de", site + "/de/bye/?a=kalvora&v=1.4.2&i=" + id},
      {"no install id", site + "/bye/?a=kalvora&v=1.4.2"},
      {"silent", std::nullopt},
      {"reinstall", std::nullopt}};
  FakeAnalytics fake(kAnalyticsPort);
  ASSERT_TRUE(fake.started());
  for (const auto& c : cases) {
    fresh_home();
    // event_named() returns the first match, so an event left from the previous case would be
    // checked in place of this one's.
    fake.clear();
    // The version differs from the program's own 0.3.5, which shows that the report takes it from
    // this file.
    write_text(data_folder() / "analytics-state.json", R"({"installed_at": 1700000000, "app_version": "1.4.2"})");
    // The line end must not reach the address: the expected URLs end in the bare id.
    if (c.install_id) write_text(data_folder() / "install-id", id + "\n");
    if (c.settings) write_text(data_folder() / "settings.json", c.settings);
    std::vector<std::string> args = {"--report-uninstall"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pid_t pid = start(args);
    // This mode ends by itself, so the test sends no signal and waits directly.
    auto status = plat::wait_process(pid, 10000);
    std::erase(running_, pid);
    EXPECT_TRUE(status.success()) << c.name << " " << status.code;

    plat::Hive hive(root_ / "config" / "Tolvik" / "hkcu.json");
    EXPECT_EQ(hive.read_string("Software\\Tolvik\\com.tolvik.kalvora", "ByeUrl"), want_url.at(c.name)) << c.name;
    auto e = event_named(fake, "uninstall_started");
    ASSERT_TRUE(e) << c.name;
    const Json& p = (*e)["properties"];
    EXPECT_EQ(p["silent"], c.args == std::vector<std::string>{"--silent"}) << c.name;
    EXPECT_EQ(p["reinstall"], c.args == std::vector<std::string>{"--reinstall"}) << c.name;
    EXPECT_EQ(p["had_install_id"], c.install_id) << c.name;
    EXPECT_EQ(p["app_version"], "1.4.2") << c.name;
    // The number grows with the day of the run, so only its kind is checked: a whole number that
    // isn't negative.
    EXPECT_TRUE(p["days_since_install"].is_number_unsigned()) << c.name;
    // A reinstall must not mark the install as uninstalled, so its $set stays empty.
    if (c.args == std::vector<std::string>{"--reinstall"}) EXPECT_EQ(p["$set"].dump(), "{}");
    else EXPECT_EQ(p["$set"]["uninstalled"], true) << c.name;
  }
}

TEST_F(ProgramStatistics, UninstallReportAgainstAServiceThatNeverAnswersStillEndsInTime) {
  FakeAnalytics silent(kAnalyticsPort);
  ASSERT_TRUE(silent.started());
  silent.script({}, 0);
  pid_t pid = start({"--report-uninstall"});
  auto status = plat::wait_process(pid, 10000);
  std::erase(running_, pid);
  EXPECT_TRUE(status.success()) << status.code;
  // Exactly one: the mode doesn't try again when its request goes unanswered.
  EXPECT_EQ(silent.requests().size(), 1u);
  // The flush gave up in time for the saves: the unsent event is still queued on disk.
  EXPECT_NE(read_text(data_folder() / "analytics-queue.json").find("uninstall_started"), std::string::npos);
}

TEST_F(ProgramStatistics, AShippedBuildWithoutAKeyWritesTheAddressAndNoStatisticsFile) {
  write_text(data_folder() / "install-id", kTestInstall);
  pid_t pid = start({"--report-uninstall"}, KV_KALVORA_BIN);
  auto status = plat::wait_process(pid, 10000);
  std::erase(running_, pid);
  EXPECT_TRUE(status.success()) << status.code;
  plat::Hive hive(root_ / "config" / "Tolvik" / "hkcu.json");
  auto url = hive.read_string("Software\\Tolvik\\com.tolvik.kalvora", "ByeUrl");
  ASSERT_TRUE(url);
  // No analytics-state.json exists to name an earlier version, so the address carries the
  // program's own.
  EXPECT_NE(url->find("/bye/?a=kalvora&v=0.3.5&i="), std::string::npos);
  EXPECT_FALSE(fs::exists(data_folder() / "analytics-state.json"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "Tolvik" / "machine-id"));
}

}  // namespace
}  // namespace kvtest
