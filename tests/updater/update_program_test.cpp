// The test build of the real program against a loopback release server on its built-in update
// port: a newer signed release is downloaded, verified and handed to a fake installer, the
// process ends with 0, and the next release's first start settles the install. Needs a display
// and a session bus (ctest runs under dbus-run-session and xvfb-run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "config/build_settings.hpp"
#include "shell/update_state.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/updater/release_server.hpp"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// The test build's own update key (made for this build tree).
const fs::path kKeyDir = fs::path(KV_BINARY_DIR) / "test-keys";

std::string sign_with_build_key(const fs::path& file, const std::string& trusted) {
  auto out = file.string() + ".minisig";
  EXPECT_TRUE(run_tool(
      {"minisign", "-S", "-s", (kKeyDir / "update-1.key").string(), "-m", file.string(), "-x", out, "-t", trusted}));
  return file_base64(out);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class UpdateProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_FALSE(config::build_settings().update_pubkey.empty()) << "no minisign at configure time";
    for (const char* sub : {"home", "config", "data", "tmp", "run"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {{"HOME", (dir / "home").string()},
           {"XDG_CONFIG_HOME", (dir / "config").string()},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"TMPDIR", (dir / "tmp").string()},
           {"XDG_RUNTIME_DIR", (dir / "run").string()},
           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
           {"FAKE_INSTALLER_LOG", installer_log.string()}};
    // Consent given earlier and a start from autostart: the window stays in the tray, so the
    // user counts as not looking at the app.
    write_text(data_folder() / "consent.json",
               R"({"version": 2, "acceptedAt": 1700000000, "text": "consent", "locale": "en"})");
    const std::string port(
        config::build_settings().update_host.substr(config::build_settings().update_host.rfind(':') + 1));
    ASSERT_TRUE(server.start(std::stoi(port)));
  }
  void TearDown() override {
    // The app's own relaunches run in sessions of their own; they carry our HOME.
    const std::string marker = std::string("HOME=") + (dir / "home").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string environ = read_text(entry.path() / "environ");
      if (environ.find(marker + '\0') != std::string::npos || environ.ends_with(marker)) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      }
    }
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      plat::wait_process(pid, 5000);
    }
  }

  pid_t start(const std::string& binary, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
    plat::SpawnOptions options;
    options.env = env;
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    options.unset_env = {"TOLVIK_UPDATE_OFF", "TOLVIK_UPDATE_ENDPOINT", "TOLVIK_UPDATE_CHANNEL", "TOLVIK_TEST_PANIC"};
    args.insert(args.begin(), binary);
    auto spawned = plat::spawn_process(args, options);
    EXPECT_TRUE(spawned.ok()) << spawned.error;
    started.push_back(spawned.pid);
    return spawned.pid;
  }

  // Serves version with the installer bytes, signed by the build's key 1.
  void release(const std::string& version, const std::string& installer) {
    write_text(dir / "release", installer);
    server.set("/files/kalvora-setup", Route{200, installer});
    server.feed("kalvora", "stable", version,
                sign_with_build_key(dir / "release", "file:kalvora-setup\tversion:" + version), "/files/kalvora-setup");
  }

  fs::path data_folder() const { return dir / "config" / "com.tolvik.kalvora"; }
  std::string app_log() const { return read_text(data_folder() / "app.log"); }
  bool logged(const std::string& text) const { return app_log().find(text) != std::string::npos; }

  ScratchDir dir;
  fs::path installer_log = dir / "installer.log";
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<pid_t> started;
  ReleaseServer server;
};

TEST_F(UpdateProgramTest, NewerReleaseIsInstalledAndSettledByTheNextStart) {
  release("0.3.6", "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; pwd; } > \"$FAKE_INSTALLER_LOG\"\n");
  pid_t pid = start(KV_KALVORA_TEST_BIN, {"--autostart"});
  auto status = plat::wait_process(pid, 60'000);
  ASSERT_EQ(status.kind, plat::ExitStatus::Kind::Exited) << app_log();
  EXPECT_EQ(status.code, 0) << app_log();

  ASSERT_TRUE(eventually([&] { return fs::exists(installer_log) && read_text(installer_log).ends_with("\n"); }, 10s));
  auto argv = lines_of(read_text(installer_log));
  ASSERT_EQ(argv.size(), 7u) << read_text(installer_log);
  const fs::path folder = fs::path(argv[0]).parent_path();
  EXPECT_EQ(folder.parent_path(), dir / "tmp");
  EXPECT_THAT(folder.filename().string(), testing::MatchesRegex("Kalvora-0\\.3\\.6-updater-......"));
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
              testing::ElementsAre("/S", "/R", "/ARGS", "--autostart", "--updated"));
  EXPECT_EQ(argv.back(), folder.string());

  auto feed_requests = server.tls().requests();
  ASSERT_GE(feed_requests.size(), 3u);  // the check, the download and the re-check
  EXPECT_EQ(feed_requests[0].target, "/kalvora/stable/latest.json?v=0.3.5");
  EXPECT_THAT(feed_requests[0].header("X-Tolvik-Update-Id"), testing::MatchesRegex("[0-9a-f]{16}"));

  std::string log = app_log();
  EXPECT_THAT(log, HasSubstr("update: 0.3.6 available (running 0.3.5)"));
  EXPECT_THAT(log, testing::ContainsRegex("update: 0\\.3\\.6 downloaded and verified \\(0 KB in [0-9]+ s\\)"));
  EXPECT_THAT(log, HasSubstr("update: installing 0.3.6 (from 0.3.5), relaunch hidden"));
  EXPECT_THAT(log, HasSubstr("update: stopping sharing before the installer runs"));
  EXPECT_FALSE(fs::exists(data_folder() / "running.marker"));
  EXPECT_THAT(read_text(data_folder() / "crash.log"), testing::Not(HasSubstr("unexpected")));
  auto pending = tolvik::load_update_state(data_folder()).pending;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->from, "0.3.5");
  EXPECT_EQ(pending->to, "0.3.6");
  EXPECT_EQ(pending->channel, "stable");
  // The statistics service is not there; the events wait in the queue.
  std::string queue = read_text(data_folder() / "analytics-queue.json");
  for (const char* event : {"update_check", "update_available", "update_downloaded"}) {
    EXPECT_THAT(queue, HasSubstr(std::string("\"") + event + "\"")) << event;
  }

  // What the installer leaves behind starts with the installer's arguments.
  const std::size_t asked_before = server.tls().requests().size();
  start(KV_KALVORA_TEST_NEXT_BIN, {"--autostart", "--updated"}, {{"TOLVIK_UPDATE_OFF", "1"}});
  ASSERT_TRUE(eventually([&] { return logged("update: off in this build"); }, 60s)) << app_log();
  // The test build's first check would come within a second; switched off, none comes.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server.tls().requests().size(), asked_before);
  EXPECT_THAT(app_log(), HasSubstr("update: installed 0.3.6 (from 0.3.5)"));
  EXPECT_THAT(app_log(), HasSubstr("update: removed 1 downloaded installer folder(s) from the temp folder"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(eventually(
      [&] {
        return read_text(data_folder() / "analytics-queue.json").find("\"update_installed\"") != std::string::npos;
      },
      10s));
  auto state = tolvik::load_update_state(data_folder());
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.fails, 0u);
}

TEST_F(UpdateProgramTest, InstallerThatCannotStartAfterTheHookRelaunchesTheApp) {
  release("0.3.6", "not a program");
  pid_t pid = start(KV_KALVORA_TEST_BIN, {"--autostart"});
  auto status = plat::wait_process(pid, 60'000);
  ASSERT_EQ(status.kind, plat::ExitStatus::Kind::Exited) << app_log();
  EXPECT_EQ(status.code, 0);
  std::string log = app_log();
  EXPECT_THAT(log, HasSubstr("update: install of 0.3.6 failed (cannot start the installer: "));
  EXPECT_THAT(log, HasSubstr("update: installer did not start; restarting the app"));
  EXPECT_FALSE(tolvik::load_update_state(data_folder()).pending);
  // The relaunched copy says how it was started in its first line.
  std::string wanted = "--relaunch-after=" + std::to_string(pid);
  EXPECT_TRUE(eventually([&] { return logged(wanted); }, 30s)) << app_log();
  EXPECT_THAT(app_log(), HasSubstr("--autostart"));
  server.set("/kalvora/stable/latest.json", Route{404, ""});
}

}  // namespace
}  // namespace kvtest
