// Reading /proc/<pid>/stat and waiting for another process to end, with and without pidfd.
#include "platform/process.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Fields 3 to 52 of a stat line: state, parent 7, user and system time 30 and 12, start time 5555
// (field 22), exit code 256.
std::string stat_tail(char state) {
  // State and parent are written by hand, so the loop starts at field 5. The caller puts the pid
  // and the name in front, which makes the fields line up with a real stat line.
  std::string out = std::string(1, state) + " 7";
  for (int field = 5; field <= 52; ++field)
    out += " " + std::string(field == 14   ? "30"
                             : field == 15 ? "12"
                             : field == 22 ? "5555"
                             : field == 52 ? "256"
                                           : "0");
  return out + "\n";
}

// The name is free text between parentheses, so only the last one ends it. In "42 (x) Z 1 2) S 7",
// stopping at the first would give state Z and parent 1 instead of S and 7.
TEST(ProcStat, FieldsCountFromTheLastParenthesisOfTheName) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<char> state;
  };
  const Case cases[] = {
      {"plain", "42 (sleep) " + stat_tail('S'), 'S'},
      {"blanks and parentheses", "42 (a) b) (c) " + stat_tail('R'), 'R'},
      {"a name that fakes fields", "42 (x) Z 1 2) " + stat_tail('S'), 'S'},
      {"a line break in the name", "42 (x) Z 1\n) " + stat_tail('S'), 'S'},
      {"no name", "42 sleep S 7", std::nullopt},
      {"nothing after the name", "42 (sleep) ", std::nullopt},
      {"no parent", "42 (sleep) S", std::nullopt},
      {"a parent that is no number", "42 (sleep) S -7", std::nullopt},
  };
  for (const Case& c : cases) {
    auto stat = plat::parse_proc_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.state.has_value()) << c.name;
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state) << c.name;
    EXPECT_EQ(stat->parent, 7) << c.name;
    // User and system time added together: 30 + 12.
    EXPECT_EQ(stat->cpu_ticks, 42u) << c.name;
    EXPECT_EQ(stat->start_time, 5555u) << c.name;
    EXPECT_EQ(stat->exit_code, 256) << c.name;
  }
  // An older kernel writes fewer fields: what is there still reads.
  auto short_line = plat::parse_proc_stat("42 (sleep) S 7 0 0");
  // State and parent are enough for a result; each later field that is absent stays empty rather
  // than reading as 0.
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->parent, 7);
  EXPECT_EQ(short_line->cpu_ticks, std::nullopt);
  EXPECT_EQ(short_line->start_time, std::nullopt);
  EXPECT_EQ(short_line->exit_code, std::nullopt);
}

// A process may name itself anything, a line break and a made-up zombie state included; it is
// still seen running and still found below its parent.
TEST(ProcStat, AProcessNamedLikeFieldsIsStillSeenRunning) {
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  int named[2];
  ASSERT_EQ(pipe(named), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child must drop its own copy of the write end, or its read below would never see the end
    // of the pipe when the parent closes the other copy.
    close(hold[1]);
    prctl(PR_SET_NAME, "x) Z 1\n", 0, 0, 0);
    (void)!write(named[1], "n", 1);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(hold[0]);
  char c;
  // Waits for the child's byte, which is sent after the renaming, so the checks below cannot run
  // against the old name.
  ASSERT_EQ(read(named[0], &c, 1), 1);
  EXPECT_TRUE(plat::process_of_this_user_running(child));
  auto below = plat::descendant_processes(getpid());
  EXPECT_NE(std::find(below.begin(), below.end(), child), below.end());
  EXPECT_TRUE(plat::process_start_time(child).has_value());
  // Closing the last write end ends the child's read and lets it exit; only then can waitpid
  // return.
  close(hold[1]);
  waitpid(child, nullptr, 0);
  close(named[0]);
  close(named[1]);
}

const char* wait_name(plat::EndWait end) {
  switch (end) {
    case plat::EndWait::Ended: return "ended";
    case plat::EndWait::TimedOut: return "timed out";
    case plat::EndWait::Woken: return "woken";
    case plat::EndWait::NoProcess: return "no process";
    case plat::EndWait::Failed: return "failed";
  }
  return "?";
}

// Waits for a process that runs, is woken, ends and is reaped; the outcomes, in order.
std::string wait_outcomes() {
  int hold[2], wake[2];
  if (pipe(hold) != 0 || pipe(wake) != 0) return "no pipes";
  pid_t other = fork();
  if (other == 0) {
    close(hold[1]);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(hold[0]);
  // The child is still blocked on the pipe, so this short wait has to run out.
  std::string out = wait_name(plat::wait_for_end(other, 30));
  (void)!write(wake[1], "x", 1);
  // The wake byte is already in the pipe when the wait begins, so it returns at once although the
  // process still runs.
  out += std::string(", ") + wait_name(plat::wait_for_end(other, 5000, wake[0]));
  close(hold[1]);
  // The child exits but is not reaped yet. It remains as a zombie with a valid pid, and that must
  // count as ended.
  out += std::string(", ") + wait_name(plat::wait_for_end(other, 5000));
  waitpid(other, nullptr, 0);
  // Reaping has removed the pid, so the same call now finds no process. Moving waitpid above the
  // previous wait would change that outcome.
  out += std::string(", ") + wait_name(plat::wait_for_end(other, 5000));
  return out;
}

constexpr const char* kExpectedOutcomes = "timed out, woken, ended, no process";

TEST(WaitForEnd, ThroughAPidfd) { EXPECT_EQ(wait_outcomes(), kExpectedOutcomes); }

// Where the kernel (or a sandbox) refuses pidfd_open, the wait looks at /proc instead.
bool refuse_pidfd_open() {
  // Loads the system call number and compares it: pidfd_open falls through to the ENOSYS answer,
  // anything else skips one instruction and is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The no-new-privileges flag comes first because the kernel refuses a filter from an
  // unprivileged process without it.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  return syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS;
}

// A seccomp filter cannot be taken off again, so it is installed in a forked child, whose own
// children inherit it. The outcome comes back through a pipe as text.
TEST(WaitForEnd, WithoutPidfd) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string out = refuse_pidfd_open() ? wait_outcomes() : "no seccomp";
    (void)!write(report[1], out.data(), out.size());
    _exit(0);
  }
  // Without this close the read loop would never reach the end of the pipe, as the parent itself
  // would still hold a write end.
  close(report[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  waitpid(child, nullptr, 0);
  if (out == "no seccomp") GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(out, kExpectedOutcomes);
}

}  // namespace
