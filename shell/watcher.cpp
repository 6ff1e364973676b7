#include "shell/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "config/build_settings.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "platform/shutdown_state.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/log/clock.hpp"
#include "shell/crash/crash_log.hpp"
#include "shell/startup.hpp"

namespace tolvik {

namespace {

// Unicode lower-casing; invalid bytes are replaced first, as the names are compared as text.
std::string lower_text(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out = lower;
  g_free(lower);
  g_free(valid);
  return out;
}

std::string exe_file_name(const std::string& link_target) {
  return std::filesystem::path(plat::without_deleted_mark(link_target)).filename().string();
}

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The exit record's path is fixed when the writer is installed, so exit() needs no lookups.
std::string g_exit_record_path;
std::uint64_t g_own_start_time = 0;

// Only a watcher reads the record (and removes it); without one it would stay behind for good.
void write_record_to(const std::string& path, std::uint64_t start_time, int code) {
  if (path.empty()) return;
  if (!plat::process_with_argument_running(fmt::format("--watch-owner={}", ::getpid()))) return;
  std::string tmp = path + ".tmp";
  bool ok = false;
  {
    auto opened = plat::open_regular_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened.ok()) return;
    std::string text = fmt::format("{} {}\n", start_time, code);
    ok = plat::write_fully(opened.value().get(), text.data(), text.size());
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void on_process_exit(int status, void*) { write_record_to(g_exit_record_path, g_own_start_time, status & 0xFF); }

// A segmentation fault is what the platform reports as an access violation; the record tells the
// watcher so. Prepared at install time: the handler only makes async-signal-safe calls.
constexpr std::uint32_t kAccessViolationCode = 0xC0000005;
std::string g_fault_record_text;
std::string g_fault_record_tmp;

void on_fault(int signal) {
  int fd =
      ::open(g_fault_record_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) {
    bool ok = ::write(fd, g_fault_record_text.data(), g_fault_record_text.size()) ==
              static_cast<ssize_t>(g_fault_record_text.size());
    ::close(fd);
    if (ok) ::rename(g_fault_record_tmp.c_str(), g_exit_record_path.c_str());
  }
  // The default action now ends the process as the fault would, whichever handler ran first.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

void install_fault_record() {
  g_fault_record_text = fmt::format("{} {}\n", g_own_start_time, kAccessViolationCode);
  g_fault_record_tmp = g_exit_record_path + ".tmp";
  struct sigaction action {};
  action.sa_handler = on_fault;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
}

class SystemWatcherEnv final : public WatcherEnv {
 public:
  OwnerEnd wait_for_owner(std::uint32_t pid) override { return tolvik::wait_for_owner(pid, watcher_event_name()); }

  bool shutting_down() override { return plat::system_shutting_down(); }

  void sleep_seconds(unsigned seconds) override { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
  bool other_instance_running() override { return tolvik::other_instance_running(); }
  std::uint64_t now() override { return now_unix_secs(); }
  bool crash_loop() override { return is_crash_loop(); }
  void append_crash_log(const std::string& text) override { append_log_file(data_folder(), "crash.log", text); }

  void relaunch(std::uint32_t owner_pid) override { start_hidden_copy(owner_pid); }
};

}  // namespace

bool start_hidden_copy(std::uint32_t relaunch_after) {
  std::string exe = plat::current_executable();
  if (exe.empty()) return false;
  plat::SpawnOptions options;
  options.detached = true;
  (void)plat::spawn_process({exe, "--autostart", "--restarted", fmt::format("--relaunch-after={}", relaunch_after)},
                            options);
  return true;
}

std::string shell_version() { return std::string(config::build_settings().shell_version); }

std::optional<std::string> find_watch_dir_arg(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--watch-dir=";
  for (const auto& arg : args) {
    if (arg.rfind(kPrefix, 0) == 0) return arg.substr(kPrefix.size());
  }
  return std::nullopt;
}

std::string watcher_event_name() {
  std::string stem = std::filesystem::path(plat::current_executable()).stem().string();
  return "TolvikWatcher-" + stem;
}

bool is_abnormal_exit_code(std::uint32_t code) { return code == 2 || code >= 0xC0000000u; }

std::string format_watcher_entry(std::uint64_t now, const std::string& version, const OwnerEnd& end,
                                 std::uint32_t pid, bool crash_loop) {
  std::string how = end.signal                      ? fmt::format("signal {}", *end.signal)
                    : end.code == kUnknownExitCode ? std::string("code unknown")
                                                   : fmt::format("code 0x{:X}", end.code);
  return fmt::format(
      "{} ({}) v{} unexpected exit ({}) of pid {}, seen by the watcher: a fatal error in the sharing "
      "library's Go runtime ends the process like this (see stderr.log)\n{}\n---\n",
      format_utc_time(now), now, version, how, pid, crash_loop ? "crash loop: not restarting" : "restarting hidden");
}

void watch_owner(std::uint32_t pid, const std::string& version, WatcherEnv& env) {
  OwnerEnd end = env.wait_for_owner(pid);
  if (!end.ended) return;
  if (!is_abnormal_exit_code(end.code)) return;
  if (env.shutting_down()) return;
  env.sleep_seconds(3);
  if (env.other_instance_running()) return;
  std::uint64_t now = env.now();
  bool loop = env.crash_loop();
  env.append_crash_log(format_watcher_entry(now, version, end, pid, loop));
  if (!loop) env.relaunch(pid);
}

WatcherEnv& system_watcher_env() {
  static SystemWatcherEnv env;
  return env;
}

void run_watcher_mode(std::uint32_t pid, const std::vector<std::string>& args) {
  if (auto dir = find_watch_dir_arg(args)) {
    // A relative folder would put crash.log wherever the watcher happened to be started.
    if (!std::filesystem::path(*dir).is_absolute()) {
      std::fprintf(stderr, "watcher: --watch-dir= must name an absolute folder, not \"%s\"; not watching\n",
                   dir->c_str());
      std::fflush(nullptr);
      std::_Exit(0);
    }
    set_crash_context(*dir, shell_version());
  }
  watch_owner(pid, crash_version(), system_watcher_env());
  std::fflush(nullptr);
  std::_Exit(0);
}

OwnerEnd wait_for_owner(std::uint32_t pid, const std::string& event_name) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return {};
  auto start_time = process_start_time(pid);
  // The named event: a FIFO in the per-user runtime folder. Held open for reading and writing
  // so that it never reports a hang-up; any byte written to it signals every watcher.
  int event_fd = -1;
  if (auto dir = plat::runtime_dir()) {
    auto path = *dir / event_name;
    if (::mkfifo(path.c_str(), 0600) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::getuid())
        event_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
  }
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {event_fd, POLLIN, 0}};
  OwnerEnd end;
  for (;;) {
    int n = ::poll(fds, event_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      end.ended = true;
      // Read the kernel's status first, while the parent may not have reaped the owner yet: a
      // signal the owner could not record leaves nothing else behind.
      std::optional<int> status = plat::unreaped_wait_status(static_cast<pid_t>(pid));
      std::optional<std::uint32_t> code = start_time ? take_exit_record(pid, *start_time) : std::nullopt;
      end.code = code.value_or(kUnknownExitCode);
      if (!code && status && WIFSIGNALED(*status)) end.signal = WTERMSIG(*status);
      if (!code && status && WIFEXITED(*status)) end.code = static_cast<std::uint32_t>(WEXITSTATUS(*status));
    }
    break;
  }
  ::close(pidfd);
  if (event_fd >= 0) ::close(event_fd);
  return end;
}

bool other_instance_running() {
  std::string own = plat::current_executable();
  if (own.empty()) return false;
  return process_named_running(exe_file_name(own), static_cast<std::uint32_t>(::getpid()));
}

bool process_named_running(const std::string& exe_name, std::uint32_t except_pid) {
  std::string own_name = lower_text(exe_name);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  const uid_t uid = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (std::stoul(std::string(name)) == except_pid) continue;
    std::string base = "/proc/" + std::string(name);
    struct stat st {};
    // Only this user's processes: another session's copy must not suppress our relaunch.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto target = read_link(base + "/exe");
    if (target && lower_text(exe_file_name(*target)) == own_name) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::filesystem::path exit_record_path(std::uint32_t pid) {
  // Only a private folder: a record planted by another user would speak for our process.
  return plat::runtime_dir().value_or(plat::nowhere_dir()) / fmt::format("tolvik-exit-{}", pid);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  // After the command name: state is field 3; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

void install_exit_record() {
  // Per process: a forked child inherits the parent's record path and must name its own.
  static pid_t installed_for = 0;
  if (installed_for == ::getpid()) return;
  bool handler_registered = installed_for != 0;
  installed_for = ::getpid();
  auto pid = static_cast<std::uint32_t>(::getpid());
  g_exit_record_path = exit_record_path(pid).string();
  g_own_start_time = process_start_time(pid).value_or(0);
  // A record left by an earlier process with the same id must not speak for this one.
  ::unlink(g_exit_record_path.c_str());
  if (!handler_registered) ::on_exit(on_process_exit, nullptr);
  install_fault_record();
}

void write_exit_record(int code) {
  if (g_exit_record_path.empty()) {
    auto pid = static_cast<std::uint32_t>(::getpid());
    write_record_to(exit_record_path(pid).string(), process_start_time(pid).value_or(0), code);
    return;
  }
  write_record_to(g_exit_record_path, g_own_start_time, code);
}

std::optional<std::uint32_t> take_exit_record(std::uint32_t pid, std::uint64_t start_time) {
  auto path = exit_record_path(pid);
  auto text = plat::read_regular_file(path, 256);
  if (!text.ok()) return std::nullopt;
  std::istringstream in(text.value());
  std::uint64_t recorded_start = 0;
  std::uint32_t code = 0;  // an exit code, or the code of a fault (0xC0000005)
  bool parsed = static_cast<bool>(in >> recorded_start >> code);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!parsed || recorded_start != start_time) return std::nullopt;
  return code;
}

}  // namespace tolvik
