// The watcher process mode: relaunches the sharing owner after an abnormal end. It tells an
// abnormal end from a deliberate one by the owner's exit record (platform/exit_record): every
// deliberate exit of the app leaves one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

// The watcher's argument; the owner's pid follows it.
inline constexpr std::string_view kWatchOwnerArgument = "--watch-owner=";

// Waits for the owner, judges its end, logs and relaunches when it was abnormal; exits with 0.
[[noreturn]] void run_watcher_mode(std::uint32_t pid, const std::vector<std::string>& args);

// The rest of the first argument that begins with "--watch-dir=".
std::optional<std::string> find_watch_dir_arg(const std::vector<std::string>& args);
// The shell's own version text (the build setting).
std::string shell_version();
// "TolvikWatcher-" + the file stem of the program's executable.
std::string watcher_event_name();

// Exit codes that count as abnormal: 2, or 0xC0000000 and above.
bool is_abnormal_exit_code(std::uint32_t code);
// Stands for the code of an end that left no exit record (a signal, or an exit that bypassed
// the C library): counted as abnormal.
inline constexpr std::uint32_t kUnknownExitCode = 0xFFFFFFFF;
// The code of a process ended by a panic on its main thread; not abnormal for the watcher.
inline constexpr int kPanicExitCode = 101;

// The exit record for a watcher of this process. Installed once in normal mode; exit() writes
// the record by itself, deliberate _exit paths call write_exit_record first.
void install_exit_record();
void write_exit_record(int code);

// What the watcher needs of the system, so its decisions can be tested with a fake.
struct OwnerEnd {
  bool ended = false;
  std::uint32_t code = 0;     // kUnknownExitCode when no code is known
  std::optional<int> signal;  // the signal that ended it, when known (code is then kUnknownExitCode)
};
class WatcherEnv {
 public:
  virtual ~WatcherEnv() = default;
  virtual OwnerEnd wait_for_owner(std::uint32_t pid) = 0;
  virtual bool shutting_down() = 0;
  virtual void sleep_seconds(unsigned seconds) = 0;
  virtual bool other_instance_running() = 0;
  virtual std::uint64_t now() = 0;
  virtual bool crash_loop() = 0;
  virtual void append_crash_log(const std::string& text) = 0;
  // Starts the program hidden with "--autostart", "--restarted", "--relaunch-after=<pid>".
  virtual void relaunch(std::uint32_t owner_pid) = 0;
};
// Waits for the owner and, after an abnormal end, logs and relaunches (the body of the mode
// without the process exit).
void watch_owner(std::uint32_t pid, const std::string& version, WatcherEnv& env);
// The watcher's crash.log entry; the end reads "code 0x..", "signal N" or "code unknown".
std::string format_watcher_entry(std::uint64_t now, const std::string& version, const OwnerEnd& end, std::uint32_t pid,
                                 bool crash_loop);

// Starts the program's own executable with "--autostart", "--restarted" and
// "--relaunch-after=<relaunch_after>", without waiting; a failed start is ignored. False when
// the executable's path is not known (nothing was tried).
bool start_hidden_copy(std::uint32_t relaunch_after);

// The real system: the process wait and the named event, logind's shutdown flag, /proc.
WatcherEnv& system_watcher_env();
// Waits for pid to end or the named event to be signalled; the real wait_for_owner. The owner's
// exit record speaks first; without one, the signal or code the kernel still holds for it.
OwnerEnd wait_for_owner(std::uint32_t pid, const std::string& event_name);
// Another process of this user runs the same executable name (case ignored).
bool other_instance_running();

}  // namespace tolvik
