/*
 * Exercises helpers used early in a start: picking a data folder, composing the start line,
 * sending standard output and error to a log, arming test triggers and rounding uptime. The pure
 * functions are checked through tables of values, the others on real files in a scratch folder.
 * The stream cases replace descriptors 1 and 2 of the test process itself, so they keep duplicates
 * and put them back before comparing file contents. One trigger case works in a forked child,
 * because the memory limit and environment variables it sets must not stay with the test program.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/log/app_log.hpp"
#include "shell/run_events_steps.hpp"
#include "shell/setup_steps.hpp"
#include "shell/test_triggers.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;
using kvtest::ScratchDir;
using kvtest::write_text;

namespace {

TEST(DataFolder, FirstWritableCandidateWithFallbackNote) {
  ScratchDir dir;
  write_text(dir.path() / "file", "x");  // a regular file where a parent folder should be
  auto roaming = dir.path() / "file" / "com.tolvik.kalvora";
  auto local = dir.path() / "local" / "com.tolvik.kalvora";
  // The parent of the first candidate is a regular file, so that folder cannot be created and the
  // second one wins. The note names the folder taken and the one passed over.
  auto choice = choose_data_folder({roaming, local, dir.path() / "tmp"}, dir.path());
  EXPECT_EQ(choice.folder, local);
  EXPECT_EQ(choice.note, "data folder fallback " + local.string() + " (unusable: " + roaming.string() + ")");
  EXPECT_TRUE(std::filesystem::is_directory(local));
  EXPECT_FALSE(std::filesystem::exists(local / ".write-test"));

  // An absent candidate is skipped without counting as unusable, so taking the second entry here
  // is no fallback and gives no note.
  auto first = choose_data_folder({std::nullopt, local}, dir.path());
  EXPECT_EQ(first.folder, local);
  EXPECT_EQ(first.note, std::nullopt);

  // Both candidates lie below the regular file, so the second argument becomes the last resort,
  // with a note of its own wording.
  auto none = choose_data_folder({roaming, dir.path() / "file" / "b"}, dir.path() / "last");
  EXPECT_EQ(none.folder, dir.path() / "last");
  EXPECT_EQ(none.note, "no writable data folder; using " + (dir.path() / "last").string());
}

TEST(StartLine, ArgumentsAreQuotedWithEscapes) {
  // The first argument is the program's own path and is left out, so a start with nothing else
  // shows empty brackets.
  EXPECT_EQ(start_line("1.4.2", 77, {"/usr/bin/Kalvora"}), "start v1.4.2 pid 77 args []");
  EXPECT_EQ(start_line("1.4.2", 77, {"/usr/bin/Kalvora", "--autostart", "--restarted"}),
            "start v1.4.2 pid 77 args [\"--autostart\", \"--restarted\"]");
  // Quote, backslash and newline are all escaped, which keeps an argument with a line break on one
  // line of the log.
  EXPECT_EQ(debug_quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

TEST(StandardStreams, RotatesOnlyAboveOneMebibyte) {
  // The two sizes sit on either side of the edge: exactly the limit stays, one byte more is moved
  // to stderr.old.log.
  for (std::uintmax_t size : {kStderrRotateBytes, kStderrRotateBytes + 1}) {
    ScratchDir dir;
    write_text(dir.path() / "stderr.log", std::string(size, 'a'));
    int saved_out = dup(1), saved_err = dup(2);
    redirect_standard_streams(dir.path());
    fprintf(stderr, "to the log\n");
    // Buffered text has to leave while descriptor 2 still points at the log; after the dup2 calls
    // below it would go to the test's own output.
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    bool rotated = size > kStderrRotateBytes;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "stderr.old.log"), rotated) << size;
    auto log = kvtest::read_text(dir.path() / "stderr.log");
    EXPECT_THAT(log, testing::EndsWith("to the log\n"));
    // The line written above is 11 bytes long. An unrotated log grows from size to size + 11, a
    // rotated one starts empty and ends at 11.
    EXPECT_EQ(log.size(), (rotated ? 0 : size) + 11);
  }
}

// A run that writes to standard error all along keeps stderr.log within the limit as well, not
// only at the next start.
TEST(StandardStreams, RotatedDuringTheRunAtTheSameLimit) {
  ScratchDir dir;
  int saved_out = dup(1), saved_err = dup(2);
  ASSERT_TRUE(redirect_to_stderr_log(dir.path()));
  rotate_stderr_log_if_large();  // nothing due yet
  const std::string chunk(64 * 1024, 'e');
  // The comparison is <= so that the total ends above the limit even when the limit is a multiple
  // of the chunk. With 1,048,576 bytes, 17 chunks of 65,536 are written, 1,114,112 in all.
  for (std::uint64_t written = 0; written <= kStderrRotateBytes; written += chunk.size())
    ASSERT_EQ(write(2, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // Writing alone moves nothing; the rotation happens only in the call that follows.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "stderr.old.log"));
  rotate_stderr_log_if_large();
  // Descriptor 2 must refer to the new file by now. Had the old file merely been renamed, this
  // line would follow it into stderr.old.log.
  fprintf(stderr, "after\n");
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  EXPECT_GT(std::filesystem::file_size(dir.path() / "stderr.old.log"), kStderrRotateBytes);
  EXPECT_EQ(kvtest::read_text(dir.path() / "stderr.log"), "after\n");
}

// Back in the roaming folder after a fallback run: what that run left is named, not read.
TEST(DataFolder, LeftoversOfAFallbackRunAreNamed) {
  ScratchDir dir;
  write_text(dir.path() / "local" / "settings.json", "{}");
  write_text(dir.path() / "local" / "consent.json", "{}");
  write_text(dir.path() / "tmp" / "consent.json", "{}");
  std::filesystem::create_directories(dir.path() / "empty");
  // A folder without leftovers and a folder that does not exist are treated alike.
  EXPECT_EQ(leftover_fallback_note({dir.path() / "empty", dir.path() / "missing"}), std::nullopt);
  EXPECT_EQ(leftover_fallback_note({dir.path() / "local", dir.path() / "empty", dir.path() / "tmp"}),
            "earlier fallback run left settings.json and consent.json in " + (dir.path() / "local").string() +
                "; earlier fallback run left consent.json in " + (dir.path() / "tmp").string());
}

// "armed" is a promise that something fires: a trigger whose thread could not start says so.
// The thread's stack cannot be had under an address-space limit just above what the process uses.
TEST(TestTriggers, ArmedOnlyWhenTheThreadStarted) {
  ScratchDir dir;
  pid_t child = fork();
  if (child == 0) {
    set_app_log_folder(dir.path());
    setenv("TOLVIK_TEST_PANIC", "once", 1);
    // The delay is far longer than the test, so a trigger that did get armed would not fire before
    // the child exits.
    setenv("TOLVIK_TEST_PANIC_AFTER", "1000", 1);
    log_line("before");  // the log's own first allocations, made before the limit
    // The first number in statm is the total size of the address space in pages, which is the
    // quantity RLIMIT_AS restricts.
    std::ifstream status("/proc/self/statm");
    unsigned long pages = 0;
    status >> pages;
    rlimit limit{};
    // The 2 MiB of headroom leave room for small allocations but not for a thread stack of the
    // usual 8 MiB.
    limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (2u << 20);
    setrlimit(RLIMIT_AS, &limit);
    arm_test_triggers(false);
    // Ends the child without the exit handlers and stream buffers it inherited from the test
    // program through fork.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  std::string log = kvtest::read_text(dir.path() / "app.log");
  EXPECT_THAT(log, testing::HasSubstr(" test trigger once: not armed, its thread did not start ("));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("armed, fires in")));
}

TEST(TestTriggers, DecisionsAndDelays) {
  using D = TriggerDecision;
  struct Case {
    const char* value;
    bool restarted;
    D decision;
  };
  // Of the values tried after a restart, only "loop" is still armed. Matching is exact: a capital
  // letter or a leading space makes a value unknown, and unknown values do nothing.
  for (const Case& c :
       {Case{"once", false, D::Arm}, Case{"1", false, D::Arm}, Case{"once", true, D::NotInRestarted},
        Case{"exit", true, D::NotInRestarted}, Case{"crash", false, D::Arm}, Case{"gofatal", true, D::NotInRestarted},
        Case{"loop", true, D::Arm}, Case{"hang", false, D::Nothing}, Case{"Once", false, D::Nothing},
        Case{" once", false, D::Nothing}, Case{"", false, D::Nothing}}) {
    EXPECT_EQ(decide_test_trigger(c.value, c.restarted), c.decision) << c.value << " " << c.restarted;
  }
  struct Delay {
    std::optional<std::string> value;
    std::uint64_t secs;
  };
  // Text that is not a plain number, apart from one leading plus, gives the default of 90.
  // 18446744073709551615 is the largest 64-bit value and is kept; one more overflows and gives 90
  // as well.
  for (const Delay& d : {Delay{std::nullopt, 90}, Delay{"+30", 30}, Delay{"30s", 90}, Delay{"-5", 90}, Delay{"", 90},
                         Delay{"+", 90}, Delay{"0", 0}, Delay{"18446744073709551615", 18446744073709551615ull},
                         Delay{"18446744073709551616", 90}, Delay{" 5", 90}}) {
    EXPECT_EQ(parse_trigger_delay(d.value), d.secs) << d.value.value_or("<unset>");
  }
  // Zero means no value here, unlike the trigger delay above, where zero is valid.
  EXPECT_EQ(parse_watchdog_stats("0"), std::nullopt);
  EXPECT_EQ(parse_watchdog_stats("+5"), 5u);
  EXPECT_EQ(parse_watchdog_stats("x"), std::nullopt);
}

TEST(Uptime, WholeMinutesRoundedDown) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(uptime_minutes(t0, t0 + std::chrono::seconds(59)), 0u);
  EXPECT_EQ(uptime_minutes(t0, t0 + std::chrono::seconds(60)), 1u);
  // An end before the start counts as 0; a plain unsigned conversion of the negative span would
  // give a huge number.
  EXPECT_EQ(uptime_minutes(t0, t0 - std::chrono::seconds(5)), 0u);
}

}  // namespace
