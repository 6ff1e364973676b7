/*
 * Starts children with posix_spawn, waits for processes to end, and answers questions about
 * running ones from /proc. A child from spawn_process is collected by wait_process or, when
 * detached, by a background thread; wait_for_end takes any process and reaps nothing. Both timed
 * waits prefer a pidfd and fall back to repeated looks when none can be had. The /proc queries
 * build on for_each_pid, which walks the ids, and parse_proc_stat, which splits a stat text; a
 * process that vanishes midway is skipped or reported as absent.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>
#include <thread>

#include "platform/text.hpp"

extern char** environ;

namespace plat {
namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Polls the pidfd until it is readable (the process ended). 1 ended, 0 timed out, -1 error.
int poll_pidfd(int fd, int timeout_ms) {
  // The deadline is fixed once, so signals that interrupt poll() do not lengthen the wait: with
  // 100 ms given and an interruption after 60, the next round waits about 40. A negative timeout
  // never looks at it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Only a normal exit sets code and only a death by signal sets signal: status 256 becomes exit
// code 1, status 9 becomes signal 9. Anything else keeps the default kind Failed and gets an error
// text.
ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.kind = ExitStatus::Kind::Exited;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.kind = ExitStatus::Kind::Signaled;
    out.signal = WTERMSIG(status);
  } else {
    out.error = "unexpected wait status";
  }
  return out;
}

// vars holds whole NAME=value entries by name, and order holds the names as first met, so the
// child sees the inherited order. Removal runs before setting, so a name in both unset_env and env
// ends up set.
std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [name, value] : options.env) {
    if (!vars.count(name)) order.push_back(name);
    vars[name] = name + "=" + value;
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = vars.find(name);
    if (it != vars.end()) {
      out.push_back(it->second);
      // Erasing an entry once it is written keeps a name from appearing twice: with A=1 and B=2
      // inherited, A unset and then set to 3, order is A, B, A and the result is A=3, B=2.
      vars.erase(it);
    }
  }
  return out;
}

}  // namespace

Spawned spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Spawned out;
  if (argv.empty() || argv[0].empty()) {
    out.error = "no program to start";
    return out;
  }
  if (!options.search_path && argv[0].find('/') == std::string::npos) {
    out.error = "program must be given as a path: " + argv[0];
    return out;
  }

  // The pointer arrays borrow the characters of argv and env_strings, which must stay alive and
  // unchanged until the spawn call returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = build_environment(options);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  // Blocked and ignored signals would otherwise pass through exec into the child. The empty mask
  // and the default handling give it a fresh start, whatever this process has set up for itself.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigfillset(&default_signals);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the child before the program is executed, so a relative argv[0] such as
  // "bin/tool" is looked up from the new folder.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Whatever a library opened without O_CLOEXEC stays with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  int rc = options.search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
                               : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  // Released before rc is looked at, so the failure path frees them too.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.error = errno_text(("cannot start " + argv[0]).c_str(), rc);
    return out;
  }
  out.pid = pid;
  if (options.detached) {
    // Nobody waits for a detached child; reap it so it leaves no zombie behind.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
  }
  return out;
}

namespace {

// Waits for the child without a time limit and collects its status.
ExitStatus reap(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
  if (r < 0) {
    ExitStatus out;
    out.error = errno_text("waitpid", errno);
    return out;
  }
  return from_wait_status(status);
}

}  // namespace

// Waiting and reaping are separate steps: the pidfd only tells that the child has ended, and
// reap() then collects its status. An id that no longer exists (ESRCH) goes straight to reap(),
// whose waitpid reports the error.
ExitStatus wait_process(pid_t pid, int timeout_ms) {
  ExitStatus out;
  int status = 0;
  if (timeout_ms < 0) return reap(pid);

  int fd = open_pidfd(pid);
  if (fd >= 0) {
    int ended = poll_pidfd(fd, timeout_ms);
    ::close(fd);
    if (ended == 0) {
      out.kind = ExitStatus::Kind::TimedOut;
      return out;
    }
  } else if (errno != ESRCH) {
    // No pidfd support: look every few milliseconds instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      // This waitpid has already taken the status. Going on to reap() would fail, as a child can
      // be collected only once.
      if (r == pid) return from_wait_status(status);
      if (r < 0 && errno != EINTR) {
        out.error = errno_text("waitpid", errno);
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        out.kind = ExitStatus::Kind::TimedOut;
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return reap(pid);
}

namespace {

// Where there is no pidfd: the process has ended once its /proc entry is gone, is a zombie, or
// belongs to a later process with the same id.
bool seen_ended(pid_t pid, const std::optional<std::uint64_t>& start_time) {
  auto stat = read_proc_stat(pid);
  // Start times are compared as optionals: 500 remembered and 900 read now means the id was
  // reused, while two absent ones count as equal.
  return !stat || stat->state == 'Z' || stat->state == 'X' || stat->start_time != start_time;
}

constexpr int kLookEveryMs = 20;

}  // namespace

EndWait wait_for_end(pid_t pid, int timeout_ms, int wake_fd) {
  if (pid <= 0) return EndWait::NoProcess;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = open_pidfd(pid);
  if (fd < 0 && errno == ESRCH) return EndWait::NoProcess;
  // A pidfd stays bound to one process, but a bare pid can be reused, so the fallback remembers
  // the start time before it begins to wait.
  std::optional<std::uint64_t> start_time;
  if (fd < 0) {
    auto stat = read_proc_stat(pid);
    if (!stat) return EndWait::NoProcess;
    start_time = stat->start_time;
  }
  // poll() passes over a negative descriptor, so one array serves every case.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  EndWait result = EndWait::Failed;
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    // Without a pidfd poll() cannot report the end, so each sleep is cut to the look interval: no
    // limit or 500 ms becomes 20, while 7 ms left stays 7.
    if (fd < 0 && (wait_ms < 0 || wait_ms > kLookEveryMs)) wait_ms = kLookEveryMs;
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before wake_fd, so the answer is Ended when both are ready at once.
    if (fds[0].revents != 0) {
      result = EndWait::Ended;
      break;
    }
    // Any event counts, a hang-up or error on wake_fd included; poll() would otherwise report it
    // again at once in every round.
    if (fds[1].revents != 0) {
      result = EndWait::Woken;
      break;
    }
    if (fd < 0 && seen_ended(pid, start_time)) {
      result = EndWait::Ended;
      break;
    }
    // A poll() that ran out may have used up just one look interval, so the deadline itself
    // decides. Coming last, this check lets even a timeout of 0 look at the process once.
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
      result = EndWait::TimedOut;
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  return result;
}

bool wait_for_pid_exit(pid_t pid, int timeout_ms) { return wait_for_end(pid, timeout_ms) != EndWait::TimedOut; }

bool process_of_this_user_running(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st {};
  const std::string dir = "/proc/" + std::to_string(pid);
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  // A process that has ended but not been reaped yet (a zombie) still has its entry.
  auto stat = read_proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

void return_free_memory() { (void)::malloc_trim(0); }

bool kill_process(pid_t pid, int signal) {
  // kill() takes 0 and negative ids as process groups or, for -1, as nearly every process, so they
  // are refused here.
  if (pid <= 0) return false;
  return ::kill(pid, signal) == 0;
}

std::string without_deleted_mark(std::string link_target) {
  constexpr std::string_view kDeleted = " (deleted)";
  // The mark is 10 characters long, so "/usr/bin/a (deleted)" shrinks from 20 to 10. A target that
  // is nothing but the mark stays as it is.
  if (link_target.size() > kDeleted.size() && link_target.ends_with(kDeleted))
    link_target.resize(link_target.size() - kDeleted.size());
  return link_target;
}

std::string current_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return without_deleted_mark(std::string(buf, static_cast<std::size_t>(n)));
}

namespace {

// Every numeric entry of /proc as a process id. Through readdir: a directory_iterator throws from
// its increment on a read error, and exit() walks this for the exit record.
void for_each_pid(const std::function<bool(pid_t)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto pid = parse_unsigned_decimal(name);
    // A number too big for pid_t is skipped, as the cast would turn it into another id.
    if (!pid || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) continue;
    // The visitor returns false to stop the walk. Leaving by break, not return, still closes the
    // folder.
    if (!visit(static_cast<pid_t>(*pid))) break;
  }
  ::closedir(proc);
}

std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Reads to the end of the stream without asking for a size first. A file that cannot be opened
// gives an empty string, which parse_proc_stat turns into no result.
std::string read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// NUL-separated arguments; a last one without its NUL counts too.
std::vector<std::string> split_arguments(const std::string& all) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    // Empty arguments survive: "a", NUL, NUL, "b" gives "a", "" and "b".
    start = end + 1;
  }
  return out;
}

std::optional<std::string> exe_link(const std::string& dir) {
  char target[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  return without_deleted_mark(std::string(target, static_cast<std::size_t>(n)));
}

// This user's processes other than except, as their /proc folders. Another user's copy is not
// ours to count.
void for_each_own_process(pid_t except, const std::function<bool(pid_t, const std::string&)>& visit) {
  const uid_t uid = ::getuid();
  for_each_pid([&](pid_t pid) {
    if (pid == except) return true;
    std::string dir = proc_dir(pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) return true;
    return visit(pid, dir);
  });
}

// Unicode lower-casing; invalid bytes are replaced first, as the names are compared as text.
std::string lower_text(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out = lower;
  g_free(lower);
  g_free(valid);
  return out;
}

}  // namespace

std::vector<pid_t> descendant_processes(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // pid, parent
  for_each_pid([&](pid_t pid) {
    if (auto stat = read_proc_stat(pid)) links.emplace_back(pid, stat->parent);
    return true;
  });
  std::vector<pid_t> out{root};
  // out grows while it is walked, so it is indexed; push_back could invalidate iterators. With
  // root 10, 11 below 10 and 12 below 11, it becomes 10, 11, 12, and the root is dropped at the
  // end.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : links)
      if (parent == out[i]) out.push_back(pid);
  out.erase(out.begin());
  return out;
}

// In "7 (a) b) S 1" the last ')' leaves "S 1" to split. Index i holds field i + 3, so 11 and 12
// are fields 14 and 15, 19 is field 22 and 49 is field 52. Without a state and a valid parent
// there is no result; a text that ends before the later fields just leaves those empty.
std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 2) return std::nullopt;
  ProcStat out;
  if (fields[0].size() == 1) out.state = fields[0][0];
  auto parent = parse_unsigned_decimal(fields[1]);
  if (!parent || *parent > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  out.parent = static_cast<pid_t>(*parent);
  if (fields.size() > 12) {
    auto user = parse_unsigned_decimal(fields[11]);
    auto system = parse_unsigned_decimal(fields[12]);
    if (user && system) out.cpu_ticks = *user + *system;
  }
  if (fields.size() > 19) out.start_time = parse_unsigned_decimal(fields[19]);
  if (fields.size() > 49)
    if (auto code = parse_unsigned_decimal(fields[49]); code && *code <= std::numeric_limits<int>::max())
      out.exit_code = static_cast<int>(*code);
  return out;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  // The whole file: a line break in the command name must not cut the fields off.
  return parse_proc_stat(read_proc_file(proc_dir(pid) + "/stat"));
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto stat = read_proc_stat(pid);
  return stat ? stat->start_time : std::nullopt;
}

std::optional<int> unreaped_wait_status(pid_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat || stat->state != 'Z') return std::nullopt;
  // The value is still packed: 256 stands for exit code 1 and needs the wait macros to unpack it.
  return stat->exit_code;
}

bool process_with_argument_running(const std::string& argument) {
  bool found = false;
  for_each_own_process(::getpid(), [&](pid_t, const std::string& dir) {
    for (const auto& arg : split_arguments(read_proc_file(dir + "/cmdline")))
      if (arg == argument) found = true;
    return !found;
  });
  return found;
}

std::vector<pid_t> processes_running(const std::string& exe) {
  std::vector<pid_t> out;
  for_each_own_process(::getpid(), [&](pid_t pid, const std::string& dir) {
    // An unreadable link gives an empty optional, which equals no string. The comparison is by
    // text, so exe has to be spelled as the kernel's link gives it.
    if (exe_link(dir) == exe) out.push_back(pid);
    return true;
  });
  return out;
}

bool process_named_running(const std::string& exe_name, pid_t except_pid) {
  const std::string wanted = lower_text(exe_name);
  bool found = false;
  for_each_own_process(except_pid, [&](pid_t, const std::string& dir) {
    auto target = exe_link(dir);
    // found is overwritten for each process visited, which works because the walk stops at the
    // first match.
    found = target && lower_text(std::filesystem::path(*target).filename().string()) == wanted;
    return !found;
  });
  return found;
}

std::vector<std::string> own_command_line() { return split_arguments(read_proc_file("/proc/self/cmdline")); }

}  // namespace plat
