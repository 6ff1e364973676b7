// The exit guard's steps against a fake system, and its trace file.
#include "shell/exit_guard.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/shell_storage/scratch_dir.hpp"

namespace kvtest {
namespace {

// Stands in for the system that run_exit_guard talks to. Trace lines, relaunches and log appends
// all go into the one steps list, so a single comparison checks their order against each other.
// The angle brackets keep the fake's own marks apart from real trace lines.
class FakeGuardEnv final : public tolvik::ExitGuardEnv {
 public:
  bool shutting = false;
  bool loop = false;
  int relaunches = 0;
  std::vector<std::string> steps;  // trace lines and appends, in order
  std::string crash_log;

  void trace(std::string_view line) override { steps.emplace_back(line); }
  bool shutting_down() override { return shutting; }
  bool crash_loop() override { return loop; }
  void relaunch() override {
    ++relaunches;
    steps.emplace_back("<relaunch>");
  }
  // Fixed so that the entry's time can be spelled out: 1700000000 is 2023-11-14 22:13:20 UTC.
  std::uint64_t now() override { return 1'700'000'000; }
  std::string version() override { return "1.2.3"; }
  std::string thread_name() override { return "tolvik-test-trigger"; }
  std::string stack() override { return "   0: Kalvora+0x10\n"; }
  void append_crash_log(std::string_view text) override {
    crash_log += text;
    steps.emplace_back("<append>");
  }
};

// The relaunch comes before the first append, and the head is appended before the stack. A guard
// cut short while it takes the stack has therefore already restarted the app and logged the exit.
TEST(ExitGuard, AnUnplannedExitRelaunchesThenLogsHeadThenStack) {
  FakeGuardEnv env;
  tolvik::run_exit_guard(/*armed=*/true, /*expected=*/false, 2, env);
  EXPECT_EQ(env.steps, (std::vector<std::string>{"process detach", "crash loop checked", "<relaunch>", "relaunched",
                                                 "<append>", "logged", "<append>", "stack logged"}));
  EXPECT_EQ(env.crash_log,
            "2023-11-14 22:13:20Z (1700000000) v1.2.3 unexpected exit (code 2) in thread 'tolvik-test-trigger': the "
            "process ended without the app's own exit; a fatal error in the sharing library's runtime ends it like "
            "this (see stderr.log)\nrestarting hidden\nstack:\n   0: Kalvora+0x10\n---\n");
}

TEST(ExitGuard, InACrashLoopItLogsButStartsNothing) {
  FakeGuardEnv env;
  env.loop = true;
  tolvik::run_exit_guard(true, false, 1, env);
  EXPECT_EQ(env.relaunches, 0);
  EXPECT_EQ(env.steps, (std::vector<std::string>{"process detach", "crash loop checked", "<append>", "logged",
                                                 "<append>", "stack logged"}));
  EXPECT_NE(env.crash_log.find("(code 1) in thread"), std::string::npos);
  EXPECT_NE(env.crash_log.find("\ncrash loop: not restarting\nstack:\n"), std::string::npos);
}

TEST(ExitGuard, NotArmedPlannedOrShuttingDownDoesNothing) {
  struct Case {
    bool armed, expected, shutting;
  };
  // Each case has just one reason to stay quiet: not armed, then an expected exit, then a shutdown
  // under way. Any one of them is enough, and even then two trace lines are written.
  for (Case c : {Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
    FakeGuardEnv env;
    env.shutting = c.shutting;
    tolvik::run_exit_guard(c.armed, c.expected, 2, env);
    EXPECT_EQ(env.steps, (std::vector<std::string>{"process detach", "not armed, expected or shutting down"}));
    EXPECT_TRUE(env.crash_log.empty());
  }
}

// A POSIX parent gets only the low eight bits of an exit code, so 258 (256 + 2) is logged as 2.
TEST(ExitGuard, TheCodeIsWhatTheParentSees) {
  FakeGuardEnv env;
  tolvik::run_exit_guard(true, false, 258, env);
  EXPECT_NE(env.crash_log.find("(code 2)"), std::string::npos);
}

TEST(ExitTrace, AppendsOnlyOnceAPathIsStoredAndKeepsTheFirstPath) {
  ScratchDir dir;
  // This must run before a path is stored: without one the text is discarded, not kept for later,
  // so it is missing from the file below.
  tolvik::write_exit_trace("dropped\n");
  tolvik::set_exit_trace_path(dir / "exit-trace.txt");
  tolvik::set_exit_trace_path(dir / "other.txt");
  tolvik::write_exit_trace("one\n");
  tolvik::write_exit_trace("two\n");
  EXPECT_EQ(read_text(dir / "exit-trace.txt"), "one\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.txt"));
}

}  // namespace
}  // namespace kvtest
