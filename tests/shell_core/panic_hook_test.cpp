#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/restart_registration.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/crash/panic_hook.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/log/clock.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/stand_in_watcher.hpp"

using namespace tolvik;
using kvtest::read_text;
using kvtest::ScratchDir;
using kvtest::write_text;

namespace {

// The crash context is process-wide and write-once; ctest runs each case in its own process.
// In a crash loop the hook starts nothing, so the real hook can run here.
TEST(PanicHook, CrashLoopEntryAndWithdrawnRegistration) {
  ScratchDir dir;
  setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  set_crash_context(dir.path(), "1.2.3");
  auto now = now_unix_secs();
  write_text(dir.path() / "restarts.json",
             "[" + std::to_string(now - 30) + "," + std::to_string(now - 20) + "," + std::to_string(now) + "]");
  ASSERT_EQ(plat::register_application_restart("--autostart --restarted", plat::kRestartNoReboot), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(*plat::restart_record_path()));

  plat::PanicInfo info;
  info.message = "boom";
  info.file = "shell/x.cpp";
  info.line = 12;
  info.thread_name = "tolvik-test-trigger";
  panic_hook(info);
  info.message.clear();
  info.file.clear();
  info.thread_name = "<unnamed>";
  panic_hook(info);

  std::string log = read_text(dir.path() / "crash.log");
  EXPECT_THAT(log,
              testing::MatchesRegex(
                  "[0-9-]+ [0-9:]+Z \\([0-9]+\\) v1\\.2\\.3 panic in thread 'tolvik-test-trigger' at shell/x\\.cpp:12: "
                  "boom\ncrash loop: not restarting\nstack:\n(  [ 0-9][0-9]: [^\n]+\n)+backtrace:\n(.|\n)+\n---\n"
                  "[0-9-]+ [0-9:]+Z \\([0-9]+\\) v1\\.2\\.3 panic in thread 'unnamed' at : \\(no message\\)\n"
                  "crash loop: not restarting\n(.|\n)+---\n"));
  EXPECT_FALSE(std::filesystem::exists(*plat::restart_record_path()));
}

// A panic that ends only its thread leaves the process running: the hook writes the entry but
// starts no copy (which would only wait for this process and give way to it) and keeps the
// restart registration. The entry names the source as the project knows it.
TEST(PanicHook, PanicOffTheMainThreadStartsNoCopy) {
  ScratchDir dir;
  setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  set_crash_context(dir.path(), "1.2.3");
  ASSERT_EQ(plat::register_application_restart("--autostart --restarted", plat::kRestartNoReboot), std::nullopt);
  plat::set_panic_hook(panic_hook);
  std::thread worker([] { EXPECT_FALSE(plat::run_guarded([] { plat::panic("off main"); })); });
  worker.join();
  plat::set_panic_hook(nullptr);

  EXPECT_TRUE(std::filesystem::exists(*plat::restart_record_path()));
  std::string log = read_text(dir.path() / "crash.log");
  EXPECT_THAT(log, testing::HasSubstr(" at tests/shell_core/panic_hook_test.cpp:"));
  EXPECT_THAT(log, testing::HasSubstr(": off main\nthe process goes on: not restarting\nstack:\n"));
}

// The hook has logged the panic and made its decision; the process then ends with 101, which
// the watcher must not take for a fatal end of the sharing library (it would log it twice).
TEST(PanicHook, MainThreadPanicEndsWith101ThatTheWatcherLeavesAlone) {
  ScratchDir dir;
  setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  std::filesystem::create_directories(dir.path() / "run");
  setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  auto now = now_unix_secs();
  // A crash loop, so that the hook starts no copy of the test program.
  write_text(dir.path() / "restarts.json",
             "[" + std::to_string(now) + "," + std::to_string(now) + "," + std::to_string(now) + "]");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    set_crash_context(dir.path(), "1.2.3");
    plat::set_panic_hook(panic_hook);
    install_exit_record();
    plat::mark_main_thread();
    char c;
    (void)!read(go[0], &c, 1);
    plat::panic("boom");
  }
  kvtest::StandInWatcher watching(child);
  std::thread releaser([&] {
    usleep(200'000);
    (void)!write(go[1], "x", 1);
  });
  OwnerEnd end = wait_for_owner(static_cast<std::uint32_t>(child), "TolvikWatcher-test-panic");
  releaser.join();
  int status = 0;
  waitpid(child, &status, 0);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.code, 101u);
  EXPECT_FALSE(is_abnormal_exit_code(end.code));
  EXPECT_THAT(read_text(dir.path() / "crash.log"), testing::HasSubstr(" v1.2.3 panic in thread 'main' at "));
  EXPECT_THAT(read_text(dir.path() / "crash.log"), testing::HasSubstr(": boom\ncrash loop: not restarting\n"));
}

TEST(RestartRegistration, RecordIsWithdrawnOnlyByItsOwnProcess) {
  ScratchDir dir;
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  auto path = *plat::restart_record_path();
  EXPECT_EQ(path.parent_path(), dir.path() / "tolvik");
  ASSERT_EQ(plat::register_application_restart("--autostart --restarted", 8), std::nullopt);
  EXPECT_THAT(read_text(path), testing::HasSubstr("\"command_line\": \"--autostart --restarted\""));
  EXPECT_THAT(read_text(path), testing::HasSubstr("\"flags\": 8"));

  write_text(path, "{\"pid\": " + std::to_string(getppid()) + ", \"command_line\": \"--autostart --restarted\"}");
  EXPECT_EQ(plat::unregister_application_restart(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(path));  // a running process's registration stays
  write_text(path, "{\"pid\": 2147483000, \"command_line\": \"--autostart --restarted\"}");
  EXPECT_EQ(plat::unregister_application_restart(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));  // that of an ended one goes
  ASSERT_EQ(plat::register_application_restart("--autostart --restarted", 8), std::nullopt);
  EXPECT_EQ(plat::unregister_application_restart(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
