#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/restart_registration.hpp"
#include "shell/log/clock.hpp"
#include "shell/panic_hook.hpp"
#include "shell/startup.hpp"
#include "temp_dir.hpp"

using namespace tolvik;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// The crash context is process-wide and write-once; ctest runs each case in its own process.
// In a crash loop the hook starts nothing, so the real hook can run here.
TEST(PanicHook, CrashLoopEntryAndWithdrawnRegistration) {
  TempDir dir;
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
  EXPECT_THAT(log, testing::MatchesRegex(
                       "[0-9-]+ [0-9:]+Z \\([0-9]+\\) v1\\.2\\.3 panic in thread 'tolvik-test-trigger' at shell/x\\.cpp:12: "
                       "boom\ncrash loop: not restarting\nstack:\n(  [ 0-9][0-9]: [^\n]+\n)+backtrace:\n(.|\n)+\n---\n"
                       "[0-9-]+ [0-9:]+Z \\([0-9]+\\) v1\\.2\\.3 panic in thread 'unnamed' at : \\(no message\\)\n"
                       "crash loop: not restarting\n(.|\n)+---\n"));
  EXPECT_FALSE(std::filesystem::exists(*plat::restart_record_path()));
}

TEST(RestartRegistration, RecordIsWithdrawnOnlyByItsOwnProcess) {
  TempDir dir;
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
