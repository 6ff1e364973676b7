// The real program: a watcher launch ends inside the start-up, before any set-up or window.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/startup/application_identifier.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(KV_BINARY_DIR) / "app" / "Kalvora";

// Runs the program with a private home; returns its exit status, or -1 when it had to be
// stopped because it did not end within the limit.
int run_program(const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> env_text = {"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                       "TMPDIR=" + home.string(),
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env, argv;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = kProgram.string();
  std::vector<std::string> arg_text = args;
  argv.push_back(program.data());
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -2;
  // A cap against a hang, not a timing expectation.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

pid_t finished_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(ProgramModes, AWatcherLaunchNeverReachesTheApplication) {
  if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
  char tmpl[] = "/tmp/kv-modes-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path watch_dir = home / "watch";

  const int code = run_program(home, {"--watch-owner=" + std::to_string(finished_pid()),
                                      "--watch-dir=" + watch_dir.string(), "--report-uninstall"});
  EXPECT_EQ(code, 0);
  // No set-up ran (the app's data folders were never made), and the uninstall report did not
  // run either (it writes the uninstaller's goodbye page into the user's hive).
  const std::string identifier = tolvik::application_identifier("kalvora");
  EXPECT_FALSE(fs::exists(home / "config" / identifier));
  EXPECT_FALSE(fs::exists(home / "data" / identifier));
  EXPECT_FALSE(fs::exists(home / "config" / "Tolvik" / "hkcu.json"));
  fs::remove_all(home);
}

}  // namespace
