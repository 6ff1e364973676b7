// Processes: children started from an argv array (never through a shell), waits for any process
// with a pidfd and a timeout, and what /proc tells of this user's processes. Descriptors of ours
// never leak into a child: beyond stdin/out/err every descriptor is closed in the child, whatever
// its O_CLOEXEC flag.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

struct SpawnOptions {
  std::optional<std::string> cwd;                        // working folder of the child
  std::vector<std::pair<std::string, std::string>> env;  // set (or replace) in the inherited environment
  std::vector<std::string> unset_env;                    // removed from the inherited environment
  bool search_path = false;                              // false: argv[0] must be a path; true: look it up in PATH
  bool detached = false;  // own session; reaped in the background, so never pass it to wait_process
  bool quiet = false;     // stdin, stdout and stderr on /dev/null
};

struct Spawned {
  pid_t pid = -1;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

Spawned spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct ExitStatus {
  enum class Kind { Exited, Signaled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  int code = -1;      // exit code when Exited
  int signal = 0;     // signal number when Signaled
  std::string error;  // when Failed
  bool success() const { return kind == Kind::Exited && code == 0; }
};

// Waits for a child of this process and reaps it. timeout_ms < 0 waits without a limit; a
// timeout leaves the child running (and unreaped).
ExitStatus wait_process(pid_t pid, int timeout_ms);

// How a wait for any process (not only a child) ended.
enum class EndWait {
  Ended,  // the process ended (a zombie has ended too)
  TimedOut,
  Woken,      // wake_fd turned readable first
  NoProcess,  // there was no such process when the wait began
  Failed,     // the wait itself broke
};
// Waits up to timeout_ms (< 0: without a limit) for pid to end or for wake_fd (when >= 0) to turn
// readable. Through a pidfd; where the kernel or a sandbox refuses one, /proc is looked at every
// 20 ms.
EndWait wait_for_end(pid_t pid, int timeout_ms, int wake_fd = -1);

// wait_for_end without a wake descriptor. Every error (no such process, no permission) simply
// ends the wait. True when the process has ended or was not there.
bool wait_for_pid_exit(pid_t pid, int timeout_ms);

// True when a process with this id runs (a zombie does not) and belongs to this user (its /proc
// entry's owner).
bool process_of_this_user_running(pid_t pid);

// Hands memory that malloc holds free (in every arena) back to the system: for after a burst of
// large short-lived buffers, which the allocator would otherwise keep for the process's life.
void return_free_memory();

// Sends the signal; false when it could not be delivered.
bool kill_process(pid_t pid, int signal = SIGKILL);

// Absolute path of this process's executable (/proc/self/exe); empty when unreadable. After the
// package manager replaced the running file the link reads "<path> (deleted)": the path is the
// one a new start (autostart, relaunch) must use, so the mark is not part of the answer.
std::string current_executable();
// A /proc/<pid>/exe link target without the kernel's " (deleted)" mark.
std::string without_deleted_mark(std::string link_target);

// Every process below root (children, their children, ...), from the parent links in /proc.
std::vector<pid_t> descendant_processes(pid_t root);

// The processes of this user, this one left out, whose executable is exe (compared as
// absolute paths; a deleted-and-replaced executable still counts).
std::vector<pid_t> processes_running(const std::string& exe);

// The wait status (as waitpid reports it) of a process that has ended but was not yet reaped by
// its parent, from /proc/<pid>/stat; none once it is reaped or while it runs.
std::optional<int> unreaped_wait_status(pid_t pid);

// The fields of /proc/<pid>/stat read here. The command name (field 2) may hold blanks,
// parentheses and line breaks, so the fields are counted from its last ')'.
struct ProcStat {
  char state = '?';                         // field 3 ('?' when it is not one letter)
  pid_t parent = 0;                         // field 4
  std::optional<std::uint64_t> cpu_ticks;   // fields 14 + 15: clock ticks in user and system mode
  std::optional<std::uint64_t> start_time;  // field 22: clock ticks after boot
  std::optional<int> exit_code;             // field 52: the wait status once it has ended
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);
std::optional<ProcStat> read_proc_stat(pid_t pid);
// When the process started, so that a reused pid can be told from the one that was meant.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// A process of this user, this one left out, one of whose command-line arguments is exactly
// argument.
bool process_with_argument_running(const std::string& argument);

// A process of this user other than except_pid whose executable's file name equals exe_name,
// compared after Unicode lower-casing (invalid bytes replaced first).
bool process_named_running(const std::string& exe_name, pid_t except_pid);

// This process's own command line (from /proc/self/cmdline), argv[0] included.
std::vector<std::string> own_command_line();

}  // namespace plat
