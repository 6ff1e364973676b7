/*
 * Checks what follows the end of a watched process: which ends are logged and answered with a
 * relaunch, and how an end is read from a real process. The first tests run watch_owner against a
 * fake environment that answers from plain fields and records log entries and relaunches, so no
 * process or clock takes part. Later tests fork real children and point XDG_RUNTIME_DIR at a fresh
 * folder before the fork, so that parent and child agree on where exit records go. In the real
 * wait, children are reaped only after wait_for_owner has returned for them.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/exit_record.hpp"
#include "platform/process.hpp"
#include "shell/crash/watcher.hpp"
#include "tests/support/stand_in_watcher.hpp"

using namespace tolvik;

namespace {

class FakeWatcherEnv : public WatcherEnv {
 public:
  // By default the owner has ended with code 0 and no signal, which is a normal end; a test must
  // set a code to get a reaction.
  OwnerEnd end{true, 0, std::nullopt};
  bool shutdown = false, other = false, loop = false;
  // Holds sleeps only, so comparing the whole vector also proves that there was exactly one.
  std::vector<std::string> calls;
  std::vector<std::string> entries;
  std::vector<std::uint32_t> relaunched;

  OwnerEnd wait_for_owner(std::uint32_t) override { return end; }
  bool shutting_down() override { return shutdown; }
  void sleep_seconds(unsigned s) override { calls.push_back("sleep " + std::to_string(s)); }
  bool other_instance_running() override { return other; }
  // Fixed at 951782400, which is 2000-02-29 00:00:00Z, so the expected log entry can be written
  // out in full.
  std::uint64_t now() override { return 951'782'400; }
  bool crash_loop() override { return loop; }
  void append_crash_log(const std::string& text) override { entries.push_back(text); }
  void relaunch(std::uint32_t pid) override { relaunched.push_back(pid); }
};

TEST(Watcher, AbnormalEndsAreLoggedAndRelaunched) {
  for (std::uint32_t code : {2u, 0xC0000005u, kUnknownExitCode}) {
    FakeWatcherEnv env;
    env.end = {true, code, std::nullopt};
    watch_owner(4242, "0.3.5", env);
    EXPECT_EQ(env.calls, std::vector<std::string>{"sleep 3"});
    ASSERT_EQ(env.entries.size(), 1u);
    // The braces build a list with the single element 4242, so this also fails on a second
    // relaunch.
    EXPECT_EQ(env.relaunched, std::vector<std::uint32_t>{4242});
    if (code == 0xC0000005u) {
      EXPECT_EQ(env.entries[0],
                "2000-02-29 00:00:00Z (951782400) v0.3.5 unexpected exit (code 0xC0000005) of pid 4242, seen by the "
                "watcher: a fatal error in the sharing library's Go runtime ends the process like this (see "
                "stderr.log)\nrestarting hidden\n---\n");
    }
    if (code == 2) {
      EXPECT_THAT(env.entries[0], testing::HasSubstr("(code 0x2) of pid 4242"));
    }
    if (code == kUnknownExitCode) {
      EXPECT_THAT(env.entries[0], testing::HasSubstr("(code unknown) of pid 4242"));
    }
  }
  // A signal is named as such, never as a made-up code.
  FakeWatcherEnv env;
  // The code stays unknown here; the signal alone changes the text from "code unknown" to "signal
  // 11".
  env.end = {true, kUnknownExitCode, 11};
  watch_owner(4242, "0.3.5", env);
  ASSERT_EQ(env.entries.size(), 1u);
  EXPECT_THAT(env.entries[0], testing::HasSubstr("unexpected exit (signal 11) of pid 4242"));
}

TEST(Watcher, NothingHappensForNormalEndsOrWhenStandingAside) {
  struct Case {
    const char* name;
    OwnerEnd end;
    bool shutdown, other;
  };
  const auto ended = [](bool e, std::uint32_t code) { return OwnerEnd{e, code, std::nullopt}; };
  // Codes 0, 1 and 101 count as normal ends. The other three rows carry code 2, which would
  // otherwise be logged and relaunched, so there only the missing end, the shutdown or the other
  // instance can be what holds the watcher back.
  for (const Case& c :
       {Case{"exit 0", ended(true, 0), false, false}, Case{"exit 1", ended(true, 1), false, false},
        Case{"exit 101", ended(true, 101), false, false}, Case{"not ended", ended(false, 2), false, false},
        Case{"shutdown", ended(true, 2), true, false}, Case{"other instance", ended(true, 2), false, true}}) {
    FakeWatcherEnv env;
    env.end = c.end;
    env.shutdown = c.shutdown;
    env.other = c.other;
    watch_owner(7, "?", env);
    EXPECT_TRUE(env.entries.empty()) << c.name;
    EXPECT_TRUE(env.relaunched.empty()) << c.name;
  }
}

TEST(Watcher, CrashLoopLogsButDoesNotRelaunch) {
  FakeWatcherEnv env;
  env.end = {true, 2, std::nullopt};
  // A crash loop stops the relaunch but not the entry, whose last line then gives the reason
  // instead of "restarting hidden".
  env.loop = true;
  watch_owner(9, "?", env);
  ASSERT_EQ(env.entries.size(), 1u);
  EXPECT_THAT(env.entries[0], testing::HasSubstr(" v? unexpected exit (code 0x2) of pid 9,"));
  EXPECT_THAT(env.entries[0], testing::EndsWith("\ncrash loop: not restarting\n---\n"));
  EXPECT_TRUE(env.relaunched.empty());
}

TEST(Watcher, WatchDirArgument) {
  // The first match wins, and the space in the value is kept.
  EXPECT_EQ(find_watch_dir_arg({"/bin/app", "--watch-owner=1", "--watch-dir=/a b", "--watch-dir=/c"}), "/a b");
  // An empty value is still a value; only an argument without the "=" form, as below, gives
  // nullopt.
  EXPECT_EQ(find_watch_dir_arg({"/bin/app", "--watch-dir="}), "");
  EXPECT_EQ(find_watch_dir_arg({"/bin/app", "--watch-dirx"}), std::nullopt);
}

// The real wait: a deliberate exit leaves a record with its code; a killed owner leaves none.
TEST(Watcher, RealWaitTellsDeliberateExitFromKill) {
  char runtime[] = "/tmp/kv-core-run-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  // Set before the forks, because a child gets a copy of the environment as it is at that moment.
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  // One pipe each: with one shared pipe either child could take the other's go-ahead.
  int go[2];
  int go_fault[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(go_fault), 0);

  pid_t deliberate = fork();
  if (deliberate == 0) {
    char c;
    (void)!read(go[0], &c, 1);
    install_exit_record();
    std::exit(0);
  }
  pid_t killed = fork();
  if (killed == 0) {
    // Sleeps until SIGKILL, which no handler can catch, so this child has no chance to write
    // anything about its end.
    pause();
    _exit(0);
  }
  pid_t faulted = fork();
  if (faulted == 0) {
    char c;
    install_exit_record();
    (void)!read(go_fault[0], &c, 1);
    // The pointer is volatile-qualified at its target so that the compiler keeps the store that
    // raises SIGSEGV.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    _exit(0);
  }
  kvtest::StandInWatcher watching_deliberate(deliberate);
  // Start times are read while they still run; then let them end.
  std::thread releaser([&] {
    // Gives wait_for_owner 0.2 seconds to find the child while it is still blocked on its pipe.
    usleep(200'000);
    (void)!write(go[1], "x", 1);
  });
  OwnerEnd first = wait_for_owner(static_cast<std::uint32_t>(deliberate), "TolvikWatcher-test-a");
  releaser.join();
  std::thread killer([&] {
    usleep(100'000);
    kill(killed, SIGKILL);
  });
  OwnerEnd second = wait_for_owner(static_cast<std::uint32_t>(killed), "TolvikWatcher-test-b");
  killer.join();
  (void)!write(go_fault[1], "y", 1);
  OwnerEnd third = wait_for_owner(static_cast<std::uint32_t>(faulted), "TolvikWatcher-test-c");
  int fault_status = 0;
  waitpid(faulted, &fault_status, 0);
  // Recording the fault must not swallow it: the child still dies of SIGSEGV, while its record
  // carries 0xC0000005.
  EXPECT_TRUE(WIFSIGNALED(fault_status) && WTERMSIG(fault_status) == SIGSEGV);
  EXPECT_TRUE(third.ended);
  EXPECT_EQ(third.code, 0xC0000005u);
  waitpid(deliberate, nullptr, 0);
  waitpid(killed, nullptr, 0);

  EXPECT_TRUE(first.ended);
  EXPECT_EQ(first.code, 0u);
  EXPECT_FALSE(is_abnormal_exit_code(first.code));
  EXPECT_TRUE(second.ended);
  EXPECT_EQ(second.code, kUnknownExitCode);
  EXPECT_EQ(second.signal, SIGKILL);  // read while the test, its parent, had not reaped it yet
  EXPECT_TRUE(is_abnormal_exit_code(second.code));
  // The record is gone once the wait has used it, so it cannot be taken for the end of a later
  // process with the same pid.
  EXPECT_FALSE(std::filesystem::exists(plat::exit_record_path(deliberate)));
  std::filesystem::remove_all(runtime);
}

// Nobody would ever read the record of a process that no watcher watches: it is not left behind.
TEST(Watcher, UnwatchedDeliberateExitLeavesNoRecord) {
  char runtime[] = "/tmp/kv-core-run-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  pid_t child = fork();
  if (child == 0) {
    install_exit_record();
    std::exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(std::filesystem::exists(plat::exit_record_path(child)));
  // Looks at the whole folder, so a file left under some other name would fail the test too.
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
  std::filesystem::remove_all(runtime);
}

// Names are compared after Unicode lower-casing, and only other processes count.
TEST(Watcher, OtherInstanceIsFoundByItsNameInAnyCase) {
  char dir[] = "/tmp/kv-core-name-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The literal is split after the escapes because a hex escape swallows each hex digit that
  // follows: the c of "chter" would otherwise become part of \x84.
  auto exe = std::filesystem::path(dir) /
             "\xC3\x84"
             "rgerW"
             "\xC3\x84"
             "chter";  // ÄrgerWÄchter
  std::filesystem::copy_file("/bin/sleep", exe);
  pid_t other = fork();
  if (other == 0) {
    // The 30 seconds bound the child's life should the test end before it is killed.
    execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string lower =
      "\xC3\xA4"
      "rgerw"
      "\xC3\xA4"
      "chter";  // ärgerwächter
  bool seen = false;
  // The child bears the new name only after execl, so the lookup is repeated for up to 100 x 20
  // ms, about 2 seconds.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = plat::process_named_running(lower, getpid());
    if (!seen) usleep(20'000);
  }
  EXPECT_TRUE(seen);
  // The second argument is the pid to leave out; with the only match left out, nothing is found.
  EXPECT_FALSE(plat::process_named_running(lower, other));
  // Lower-casing does not strip accents, so plain a does not match ä.
  EXPECT_FALSE(plat::process_named_running("argerwachter", getpid()));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  std::filesystem::remove_all(dir);
}

// The pid is 2147483632: still positive as a signed int, but far above the highest pid Linux hands
// out.
TEST(Watcher, MissingOwnerIsNotWatched) { EXPECT_FALSE(wait_for_owner(0x7ffffff0u, "TolvikWatcher-none").ended); }

TEST(Watcher, StaleRecordOfAReusedPidIsIgnored) {
  char runtime[] = "/tmp/kv-core-run-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  auto path = plat::exit_record_path(12345);
  { std::ofstream(path) << "111 0\n"; }
  // The block above has closed the stream, so the record is on disk. It begins with 111 while the
  // caller asks for 999, so it belongs to an earlier process with this pid.
  EXPECT_EQ(plat::take_exit_record(12345, 999), std::nullopt);
  std::filesystem::remove_all(runtime);
}

}  // namespace
