// Child processes: started from an argv array (never through a shell), waited for with a pidfd
// and a timeout. Descriptors of ours never leak into a child: beyond stdin/out/err every
// descriptor is closed in the child, whatever its O_CLOEXEC flag.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat {

struct SpawnOptions {
  std::optional<std::string> cwd;                          // working folder of the child
  std::vector<std::pair<std::string, std::string>> env;    // set (or replace) in the inherited environment
  std::vector<std::string> unset_env;                      // removed from the inherited environment
  bool search_path = false;  // false: argv[0] must be a path; true: look it up in PATH
  bool detached = false;     // own session; reaped in the background, so never pass it to wait_process
  bool quiet = false;        // stdin, stdout and stderr on /dev/null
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
  int code = -1;    // exit code when Exited
  int signal = 0;   // signal number when Signaled
  std::string error;  // when Failed
  bool success() const { return kind == Kind::Exited && code == 0; }
};

// Waits for a child of this process and reaps it. timeout_ms < 0 waits without a limit; a
// timeout leaves the child running (and unreaped).
ExitStatus wait_process(pid_t pid, int timeout_ms);

// Waits up to timeout_ms for any process (not only a child) to end. Every error (no such
// process, no permission, no pidfd support) simply ends the wait. True when it has ended.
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

// A process of this user, this one left out, one of whose command-line arguments is exactly
// argument.
bool process_with_argument_running(const std::string& argument);

}  // namespace plat
