#include "platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <limits.h>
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
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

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
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Whatever a library opened without O_CLOEXEC stays with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  int rc = options.search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
                               : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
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
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return out;
}

namespace {

// Waits for the child without a time limit and collects its status.
ExitStatus reap(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    ExitStatus out;
    out.error = errno_text("waitpid", errno);
    return out;
  }
  return from_wait_status(status);
}

}  // namespace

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

bool wait_for_pid_exit(pid_t pid, int timeout_ms) {
  if (pid <= 0) return true;
  int fd = open_pidfd(pid);
  if (fd < 0) return errno == ESRCH;
  int ended = poll_pidfd(fd, timeout_ms);
  ::close(fd);
  return ended != 0;
}

bool process_of_this_user_running(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st {};
  const std::string dir = "/proc/" + std::to_string(pid);
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  // A process that has ended but not been reaped yet (a zombie) still has its entry.
  std::ifstream stat_file(dir + "/stat");
  std::string line;
  std::getline(stat_file, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

void return_free_memory() { (void)::malloc_trim(0); }

bool kill_process(pid_t pid, int signal) {
  if (pid <= 0) return false;
  return ::kill(pid, signal) == 0;
}

std::string without_deleted_mark(std::string link_target) {
  constexpr std::string_view kDeleted = " (deleted)";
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

std::vector<pid_t> descendant_processes(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // pid, parent
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name in parentheses may hold blanks and parentheses itself.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    if (rest >> state >> parent) links.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : links)
      if (parent == out[i]) out.push_back(pid);
  out.erase(out.begin());
  return out;
}

std::optional<int> unreaped_wait_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 3 is the state; field 52 the exit code in waitpid's form.
  for (int i = 3; i <= 52; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 3 && field != "Z") return std::nullopt;
  }
  try {
    return std::stoi(field);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// This user's processes other than this one, as their /proc folders.
std::vector<std::pair<pid_t, std::filesystem::path>> own_other_processes() {
  std::vector<std::pair<pid_t, std::filesystem::path>> out;
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    struct stat st;
    if (pid == self || ::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    out.emplace_back(pid, entry.path());
  }
  return out;
}

}  // namespace

bool process_with_argument_running(const std::string& argument) {
  for (const auto& [pid, dir] : own_other_processes()) {
    std::ifstream in(dir / "cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');)
      if (arg == argument) return true;
  }
  return false;
}

std::vector<pid_t> processes_running(const std::string& exe) {
  std::vector<pid_t> out;
  for (const auto& [pid, dir] : own_other_processes()) {
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir / "exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (without_deleted_mark(std::string(target, static_cast<std::size_t>(n))) == exe) out.push_back(pid);
  }
  return out;
}

}  // namespace plat
