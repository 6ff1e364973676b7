/*
 * Checks the restart history, the guard that stops a crash loop, and the text of stack frames and
 * panic entries. The guard tests call it several times on one file with rising times, each call
 * standing for a new start of the app, while a fake registry records what was registered. Time is
 * passed in as a number, so ten-minute windows need no waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/crash/crash_loop.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/crash/panic_hook.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;
using kvtest::read_text;
using kvtest::ScratchDir;
using kvtest::write_text;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

TEST(Restarts, WindowKeepsEntriesFromSixtySecondsAheadToJustUnderTenMinutesOld) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> kept;
  };
  // Gives the decimal text of kNow plus d, so n(-600) is "1699999400".
  auto n = [](std::int64_t d) { return std::to_string(kNow + d); };
  std::vector<Case> cases = {
      {"[" + n(-599) + "," + n(-300) + "," + n(0) + "]", {kNow - 599, kNow - 300, kNow}},
      {"[" + n(-600) + "," + n(-300) + "," + n(0) + "]", {kNow - 300, kNow}},
      {"[" + n(60) + "," + n(61) + "]", {kNow + 60}},
      {"\xEF\xBB\xBF[]", {}},
      {"\xEF\xBB\xBF[" + n(0) + "]", {kNow}},
      {"", {}},
      {"{\"a\": 1}", {}},
      {"[1, \"2\"]", {}},
      {"[" + n(0) + ", -5]", {}},
      {"[" + n(0) + ", 1.5]", {}},
      {"[" + n(0) + ", null]", {}},
      {"[" + n(0) + "] x", {}},
      {"[18446744073709551616]", {}},
      {"[0, 18446744073709551615]", {}},
  };
  // One bad element empties the whole list, even beside a valid one. 18446744073709551616 is 2^64
  // and does not fit the type. In the last case both numbers fit but miss the window: 0 is too old
  // and 2^64 - 1 too far ahead.
  for (const auto& c : cases) EXPECT_EQ(parse_restarts(c.text, kNow), c.kept) << c.text;
}

TEST(StackFrames, ModuleAndAbsoluteFormsWithTwoCharacterIndex) {
  std::vector<StackFrame> frames;
  // Eleven frames take the index to 10, which shows that numbers are right-aligned and the colons
  // stay in one column.
  for (int i = 0; i < 11; ++i) frames.push_back({0x1000u + i, std::nullopt, 0});
  // A frame with a module prints its address minus the module's base: 0x7f0000001234 -
  // 0x7f0000000000 = 0x1234. Frames without one print the plain address.
  frames[0] = {0x7f0000001234, std::string("Kalvora"), 0x7f0000000000};
  std::string text = format_stack_frames(frames);
  EXPECT_THAT(text, testing::StartsWith("   0: Kalvora+0x1234\n   1: 0x1001\n"));
  EXPECT_THAT(text, testing::HasSubstr("\n   9: 0x1009\n  10: 0x100a\n"));
  EXPECT_EQ(format_stack_frames({}), "");
}

TEST(StackFrames, CaptureResolvesOwnModule) {
  std::string text = capture_stack();
  EXPECT_THAT(text, testing::StartsWith("   0: "));
  // The module name is that of the running test program, so renaming that binary breaks this
  // check.
  EXPECT_THAT(text, testing::HasSubstr("test_shell_core+0x"));
  EXPECT_EQ(text.back(), '\n');
}

// Records each registration as "command line/flags". While fail is empty a registration succeeds;
// otherwise its text comes back as the error, though the attempt is still recorded.
class FakeRegistry : public RestartRegistry {
 public:
  std::optional<std::string> register_restart(const std::string& command_line, std::uint32_t flags) override {
    registered.push_back(command_line + "/" + std::to_string(flags));
    return fail;
  }
  void unregister_restart() override { ++unregistered; }
  std::vector<std::string> registered;
  int unregistered = 0;
  std::optional<std::string> fail;
};

struct GuardRun {
  bool loop;
  std::vector<std::string> logs;
};

// The file, sharing status and registry belong to the caller and carry over between calls, as they
// must for a count to build up. The log lines are collected afresh for each call.
GuardRun run_guard(const std::filesystem::path& file, bool restarted, std::uint64_t now, SharingStatus& sharing,
                   FakeRegistry& registry) {
  GuardRun out;
  out.loop = run_crash_loop_guard(file, restarted, now, sharing, registry,
                                  [&](std::string_view line) { out.logs.emplace_back(line); });
  return out;
}

TEST(CrashLoopGuard, ThirdRestartWithinTenMinutesStopsRestartsAndHoldsSharingBack) {
  ScratchDir dir;
  auto file = dir.path() / "restarts.json";
  SharingStatus sharing;
  FakeRegistry registry;
  auto first = run_guard(file, true, kNow, sharing, registry);
  auto second = run_guard(file, true, kNow + 60, sharing, registry);
  EXPECT_FALSE(first.loop);
  EXPECT_FALSE(second.loop);
  EXPECT_EQ(registry.registered, (std::vector<std::string>{"--autostart --restarted/8", "--autostart --restarted/8"}));

  // The entries at 0, 60 and 120 s all lie within ten minutes, which makes three. This start is
  // not registered again, so the registry stays at two entries and sees one removal instead.
  auto third = run_guard(file, true, kNow + 120, sharing, registry);
  EXPECT_TRUE(third.loop);
  EXPECT_EQ(third.logs,
            (std::vector<std::string>{
                "crash loop: restarted 3 times in 10 min; not restarting again, sharing held back for 1 h"}));
  EXPECT_EQ(registry.unregistered, 1);
  EXPECT_EQ(registry.registered.size(), 2u);
  EXPECT_EQ(take_hold_back(sharing), std::chrono::seconds(3600));
  // The start that trips the guard is written to the file too, oldest entry first.
  EXPECT_EQ(read_text(file), "[\n  " + std::to_string(kNow) + ",\n  " + std::to_string(kNow + 60) + ",\n  " +
                                 std::to_string(kNow + 120) + "\n]");
}

TEST(CrashLoopGuard, OldEntriesAgeOutOfTheCount) {
  ScratchDir dir;
  auto file = dir.path() / "restarts.json";
  SharingStatus sharing;
  FakeRegistry registry;
  run_guard(file, true, kNow, sharing, registry);
  run_guard(file, true, kNow + 5 * 60, sharing, registry);
  // At 660 s the first entry is past the window and the second is 360 s old. With the new one that
  // makes two, one short of a loop.
  auto at11 = run_guard(file, true, kNow + 11 * 60, sharing, registry);
  EXPECT_FALSE(at11.loop);
  EXPECT_EQ(registry.registered.size(), 3u);
  EXPECT_EQ(parse_restarts(read_text(file), kNow + 11 * 60).size(), 2u);
  EXPECT_FALSE(take_hold_back(sharing).has_value());
}

TEST(CrashLoopGuard, StartByTheUserLeavesTheFileAndRegistersAgain) {
  ScratchDir dir;
  auto file = dir.path() / "restarts.json";
  // Three recent entries would mean a loop if this start counted as a restart. With restarted
  // false they are neither judged nor rewritten.
  std::string loop =
      "[" + std::to_string(kNow - 20) + "," + std::to_string(kNow - 10) + "," + std::to_string(kNow) + "]";
  write_text(file, loop);
  SharingStatus sharing;
  FakeRegistry registry;
  // A refused registration is logged and does not make the run a loop.
  registry.fail = "No such file or directory";
  auto run = run_guard(file, false, kNow + 1, sharing, registry);
  EXPECT_FALSE(run.loop);
  EXPECT_EQ(read_text(file), loop);
  EXPECT_EQ(registry.registered.size(), 1u);
  EXPECT_EQ(run.logs, (std::vector<std::string>{"restart registration failed: No such file or directory"}));
}

TEST(CrashLoopGuard, UnwritableFileNeverDeclaresALoop) {
  ScratchDir dir;
  write_text(dir.path() / "blocker", "x");
  auto file = dir.path() / "blocker" / "restarts.json";  // parent is a regular file
  SharingStatus sharing;
  FakeRegistry registry;
  // Four restarts within 3 s would be a loop if they were stored. As nothing can be saved below a
  // regular file, no call finds an earlier entry and the count never reaches three.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(run_guard(file, true, kNow + i, sharing, registry).loop);
}

TEST(PanicEntry, ExactLayout) {
  PanicEntry e;
  // A leap day in a century year divisible by 400, which a simplified calendar rule would get
  // wrong.
  e.now = 951'782'400;  // 2000-02-29 00:00:00 UTC
  e.version = "1.4.2";
  e.thread_name = "tolvik-test-trigger";
  e.location = "shell/x.cpp:12";
  e.message = "boom";
  e.frames = "   0: Kalvora+0x10\n   1: 0x20\n";
  // The frames end with a newline and the backtrace does not, yet the closing dashes must start on
  // a line of their own in either case.
  e.backtrace = "   0: frame";
  EXPECT_EQ(format_panic_entry(e),
            "2000-02-29 00:00:00Z (951782400) v1.4.2 panic in thread 'tolvik-test-trigger' at shell/x.cpp:12: boom\n"
            "restarting hidden\nstack:\n   0: Kalvora+0x10\n   1: 0x20\nbacktrace:\n   0: frame\n---\n");
  e.crash_loop = true;
  // With no frames the "stack:" heading stays and "backtrace:" follows directly, without a blank
  // line.
  e.frames.clear();
  EXPECT_THAT(format_panic_entry(e), testing::HasSubstr("boom\ncrash loop: not restarting\nstack:\nbacktrace:\n"));
}

}  // namespace
