/*
 * Runs the watcher, a process that waits for the app to end and starts a hidden copy if the end
 * was abnormal. run_watcher_mode records the crash folder, watch_owner makes the decision, and
 * wait_for_owner works out how the process ended from its exit record or the kernel's status. The
 * decision reaches the system only through WatcherEnv, so it can run against a substitute. The
 * relaunched copy carries --restarted, the mark that the crash-loop guard counts.
 */
#include "shell/crash/watcher.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "platform/exit_record.hpp"
#include "platform/login_session.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/crash/crash_log.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/log/clock.hpp"

namespace tolvik {

namespace {

class SystemWatcherEnv final : public WatcherEnv {
 public:
  OwnerEnd wait_for_owner(std::uint32_t pid) override { return tolvik::wait_for_owner(pid, watcher_event_name()); }

  bool shutting_down() override { return plat::system_shutting_down(); }

  void sleep_seconds(unsigned seconds) override { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
  // The qualifier is needed: the member hides the free function of the same name, and an
  // unqualified call would recurse without end.
  bool other_instance_running() override { return tolvik::other_instance_running(); }
  std::uint64_t now() override { return now_unix_secs(); }
  bool crash_loop() override { return is_crash_loop(); }
  void append_crash_log(const std::string& text) override { append_log_file(data_folder(), "crash.log", text); }

  void relaunch(std::uint32_t owner_pid) override { start_hidden_copy(owner_pid); }
};

}  // namespace

void install_exit_record() { plat::install_exit_record(std::string(kWatchOwnerArgument)); }

void write_exit_record(int code) { plat::write_exit_record(code, std::string(kWatchOwnerArgument)); }

// Starts this executable again as a hidden restart, passing on the pid it is to follow. False
// means the executable's path is unknown; a failed spawn is not reported.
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
    // Searching backwards from position 0 can match only at the start of the argument. The first
    // match wins, and a bare "--watch-dir=" yields an empty string, which run_watcher_mode refuses
    // as not absolute.
    if (arg.rfind(kPrefix, 0) == 0) return arg.substr(kPrefix.size());
  }
  return std::nullopt;
}

// Derived from the executable's name without its extension, so "/opt/x/app.bin" gives
// "TolvikWatcher-app" and differently named programs get different events.
std::string watcher_event_name() {
  std::string stem = std::filesystem::path(plat::current_executable()).stem().string();
  return "TolvikWatcher-" + stem;
}

// A Go program exits with 2 after an unrecovered panic or a fatal runtime error. Codes such as 0,
// 1 and 101 count as ordinary ends, while 0xC0000005 does not.
bool is_abnormal_exit_code(std::uint32_t code) { return code == 2 || code >= 0xC0000000u; }

std::string format_watcher_entry(std::uint64_t now, const std::string& version, const OwnerEnd& end, std::uint32_t pid,
                                 bool crash_loop) {
  // The signal is tested first, because wait_for_owner leaves the code at kUnknownExitCode
  // whenever it sets one.
  std::string how = end.signal                     ? fmt::format("signal {}", *end.signal)
                    : end.code == kUnknownExitCode ? std::string("code unknown")
                                                   : fmt::format("code 0x{:X}", end.code);
  return crash_entry(now, version,
                     fmt::format("unexpected exit ({}) of pid {}, seen by the watcher: a fatal error in the sharing "
                                 "library's Go runtime ends the process like this (see stderr.log)",
                                 how, pid),
                     {crash_loop ? "crash loop: not restarting" : "restarting hidden"});
}

// Each early return means no entry and no relaunch. In a crash loop the entry is still written,
// and only the relaunch is left out.
void watch_owner(std::uint32_t pid, const std::string& version, WatcherEnv& env) {
  OwnerEnd end = env.wait_for_owner(pid);
  if (!end.ended) return;
  if (!is_abnormal_exit_code(end.code)) return;
  // A system going down ends its programs too; that is neither logged as a crash nor answered with
  // a new copy.
  if (env.shutting_down()) return;
  // Leaves time for another copy to appear before the check below, so that two are not started.
  env.sleep_seconds(3);
  if (env.other_instance_running()) return;
  std::uint64_t now = env.now();
  bool loop = env.crash_loop();
  // Written before the relaunch, so the entry is in the log by the time the new copy starts.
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
    // Must precede watch_owner: both crash_version and the folder for crash.log come from this
    // context.
    set_crash_context(*dir, shell_version());
  }
  watch_owner(pid, crash_version(), system_watcher_env());
  // _Exit runs no destructors or exit handlers and need not flush open streams, so they are
  // flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(0);
}

OwnerEnd wait_for_owner(std::uint32_t pid, const std::string& event_name) {
  const auto owner = static_cast<pid_t>(pid);
  // Read while the owner runs: its record must carry this start time.
  auto start_time = plat::process_start_time(owner);
  auto event = plat::open_named_event(event_name);
  OwnerEnd end;
  // If the wait finishes for another reason, "ended" stays false and watch_owner does nothing.
  if (plat::wait_for_end(owner, -1, event.ok() ? event.value().get() : -1) != plat::EndWait::Ended) return end;
  end.ended = true;
  // Read the kernel's status first, while the parent may not have reaped the owner yet: a
  // signal the owner could not record leaves nothing else behind.
  std::optional<int> status = plat::unreaped_wait_status(owner);
  // The start time tells this owner's record from that of another process that had the same pid.
  // If it could not be read, no record is taken.
  std::optional<std::uint32_t> code = start_time ? plat::take_exit_record(owner, *start_time) : std::nullopt;
  end.code = code.value_or(kUnknownExitCode);
  // An exit record outranks the kernel's status. Without one, death by signal 9 gives signal 9 and
  // an unknown code, and a plain exit with status 2 gives code 2.
  if (!code && status && WIFSIGNALED(*status)) end.signal = WTERMSIG(*status);
  if (!code && status && WIFEXITED(*status)) end.code = static_cast<std::uint32_t>(WEXITSTATUS(*status));
  return end;
}

bool other_instance_running() {
  std::string own = plat::current_executable();
  // With no path there is no name to look for; the answer is then "no", and the watcher goes on to
  // log and relaunch.
  if (own.empty()) return false;
  return plat::process_named_running(std::filesystem::path(own).filename().string(), ::getpid());
}

}  // namespace tolvik
