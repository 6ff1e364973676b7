// The set-up hook over a fake application handle in a private HOME. Each case runs in its own
// process (ctest), since the crash context and the log folder are process-wide.
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/log/app_log.hpp"
#include "shell/run_events.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/setup.hpp"
#include "shell/shell.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/fake_app.hpp"

using namespace tolvik;
using kvtest::read_text;
using kvtest::ScratchDir;
using kvtest::write_text;

namespace {

// The application the set-up runs in: its identity, and no windows. The set-up starts threads
// that hold the application for the rest of the process, as in the real app, so each test's
// application is never destroyed (see new_setup_app).
struct SetupApp : kvtest::FakeApp {
  // The identifier becomes the name of the data folder, so SetupTest::folder() has to use the same
  // one. Should anything start the program named in exe, /bin/false ends at once with a failure.
  SetupApp() {
    ctx.identifier = "com.tolvik.setuptest";
    ctx.version = "1.4.2";
    ctx.package_name = "kalvora";
    create_error = "no windows in this test";
    exe = "/bin/false";
  }
};

SetupApp& new_setup_app() { return *new SetupApp; }

// Gives each case its own set of home, config, data, state, temporary and runtime folders, and
// keeps the real standard output and error while a set-up redirects them. The environment must be
// in place before setup_shell runs, since the data folder is derived from it.
class SetupTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "config", "data", "state", "tmp", "run"})
      std::filesystem::create_directories(root() / sub);
    setenv("HOME", (root() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root() / "state").c_str(), 1);
    setenv("TMPDIR", (root() / "tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
    setenv("TOLVIK_UPDATE_OFF", "", 1);
    // A trigger variable inherited from the calling shell would otherwise be seen by the set-up
    // under test.
    unsetenv("TOLVIK_TEST_PANIC");
    saved_out_ = dup(1);
    saved_err_ = dup(2);
  }
  // Runs after a failed ASSERT too, so the test's report goes to the real output again and not
  // into the scratch folder.
  void TearDown() override {
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
  }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path folder() const { return root() / "config" / "com.tolvik.setuptest"; }
  // Returns the complete lines of app.log without their first word; text after the last newline is
  // dropped. A line without a space is kept whole, because npos + 1 wraps to 0.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::string text = read_text(folder() / "app.log");
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      out.push_back(line.substr(line.find(' ') + 1));  // without the time
    }
    return out;
  }

  ScratchDir dir_;
  int saved_out_ = -1, saved_err_ = -1;
};

ShellConfig config() {
  ShellConfig c;
  c.app_id = "setuptest";
  c.app_name = "Setup Test";
  c.width = 400;
  c.height = 600;
  return c;
}

TEST_F(SetupTest, LegacyConsentIsMigratedAndSharingAsked) {
  // Consent in its old place, as two keys among the settings. Version 2 is the current one, so the
  // migrated record also allows sharing to be started.
  write_text(folder() / "settings.json",
             "{\"shell.consent\": {\"version\": 2, \"acceptedAt\": 1700000000}, \"shell.consentText\": \"I agree\"}");
  SetupApp& app = new_setup_app();
  EXPECT_EQ(setup_shell(app, config()), std::nullopt);

  auto consent = read_text(folder() / "consent.json");
  EXPECT_THAT(consent, testing::HasSubstr("\"text\": \"I agree\""));
  // The backup is written together with the migrated record and has the same bytes.
  EXPECT_EQ(read_text(folder() / "consent.bak.json"), consent);
  auto lines = log_lines();
  // Stops here on an empty log, since lines[0] is read next.
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], testing::MatchesRegex("start v1\\.4\\.2 pid [0-9]+ args \\[.*\\]"));
  EXPECT_THAT(lines, testing::Contains("data: consent migrated from settings.json to consent.json"));
  // A current consent starts sharing; this build of the test has no SDK key.
  EXPECT_THAT(lines, testing::Contains("sdk: no API key built in, sharing disabled"));
  EXPECT_THAT(lines, testing::Contains("update: off in this build"));
  Shell& shell = get_shell(app);
  EXPECT_EQ(shell.data_folder, folder());
  EXPECT_EQ(data_dir(app), folder());
  EXPECT_EQ(shell.tooltip.get(), "Setup Test");
  // The marker holds the process id in decimal and nothing else, not even a newline.
  EXPECT_EQ(read_text(folder() / "running.marker"), std::to_string(getpid()));
  EXPECT_EQ(sdk_info(shell.sharing).state, "off");
}

TEST_F(SetupTest, UnusableRoamingFolderFallsBackToLocalAndOlderConsentStartsNoSharing) {
  // With a regular file in place of the config folder, the roaming folder cannot be created and
  // the data folder is next in line.
  std::filesystem::remove_all(root() / "config");
  write_text(root() / "config", "not a folder");
  auto local = root() / "data" / "com.tolvik.setuptest";
  // Version 1 is older than the current consent, so sharing is not even attempted. That is why the
  // log below holds no "sdk:" line at all, not merely the one about the missing key.
  write_text(local / "consent.json", "{\"version\": 1, \"acceptedAt\": 1600000000}");
  SetupApp& app = new_setup_app();
  setup_shell(app, config());

  EXPECT_EQ(get_shell(app).data_folder, local);
  // The log is already in the fallback folder, so the folder must be chosen before the first line
  // is written.
  std::string log = read_text(local / "app.log");
  EXPECT_THAT(log, testing::HasSubstr(" data: data folder fallback " + local.string() +
                                      " (unusable: " + (root() / "config" / "com.tolvik.setuptest").string() + ")\n"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("sdk:")));
  EXPECT_TRUE(std::filesystem::exists(local / "stderr.log"));
}

TEST_F(SetupTest, SecondShellIsDiscarded) {
  SetupApp& app = new_setup_app();
  setup_shell(app, config());
  auto first = try_get_shell(app);
  // A repeated set-up on the same application must leave the managed shell in place; the pointers
  // are compared, so an equal but new object would fail.
  setup_shell(app, config());
  EXPECT_EQ(try_get_shell(app), first);
}

TEST_F(SetupTest, ExitMarksTheEndExpectedAndRemovesTheMarker) {
  SetupApp& app = new_setup_app();
  setup_shell(app, config());
  ASSERT_TRUE(std::filesystem::exists(folder() / "running.marker"));
  // A request to exit does not yet make the end expected. Only the Exit event sets the flag and
  // removes the marker.
  on_run_event(app, fw::RunEvent::ExitRequested);
  EXPECT_FALSE(exit_expected.load());
  on_run_event(app, fw::RunEvent::Exit);
  EXPECT_TRUE(app_exiting.load());
  EXPECT_TRUE(exit_expected.load());
  EXPECT_FALSE(std::filesystem::exists(folder() / "running.marker"));
}

TEST_F(SetupTest, ReadyAfterAutostartWithCurrentConsentDefersTheWindow) {
  SetupApp& app = new_setup_app();
  std::filesystem::create_directories(folder());
  // The shell is built by hand instead of through setup_shell, so that only the Ready event is
  // tested. Current consent together with an autostart launch is the combination that keeps the
  // window closed.
  auto shell = std::make_shared<Shell>(
      folder(), std::make_unique<SettingsStore>(folder() / "settings.json", SettingsMap{}),
      std::make_unique<ConsentStore>(folder() / "consent.json", ConsentRecord{2, 1'700'000'000, "ok", "en"}), "kalvora",
      config(), /*launched_from_autostart=*/true);
  app.state().manage(shell);
  // No set-up has chosen the log folder in this case, and log_lines() reads from this one.
  set_app_log_folder(folder());
  // Has to be set before Ready, which is where the guard would be armed.
  setenv("TOLVIK_TEST_NO_EXIT_GUARD", "", 1);
  on_run_event(app, fw::RunEvent::Ready);
  auto lines = log_lines();
  EXPECT_THAT(lines, testing::Contains("ready"));
  EXPECT_THAT(lines, testing::Contains("main window deferred until opened"));
  EXPECT_FALSE(shell->show_pending.get());
  EXPECT_FALSE(exit_guard_armed.load());
}

}  // namespace
