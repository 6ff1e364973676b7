// The shell's entry point and the small routines that start-up and set-up share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/builder.hpp"
#include "platform/once_cell.hpp"
#include "shell/shell_config.hpp"

namespace tolvik {

// Reads the command line, runs the watcher or uninstall-report mode (neither returns), or
// installs the panic hook, waits for a process named by --relaunch-after= and returns the
// builder with the plugins single instance, notification, opener, updater and "tolvik".
fw::Builder build_shell(ShellConfig config);

// Which process mode a command line asks for. Pure, so it can be tested without exiting.
struct StartupMode {
  enum class Kind { Normal, Watcher, UninstallReport };
  Kind kind = Kind::Normal;
  std::uint32_t watch_pid = 0;                 // Watcher
  bool silent = false, reinstall = false;      // UninstallReport
  std::optional<std::uint32_t> relaunch_after; // Normal: the first valid --relaunch-after=
};
StartupMode decide_startup_mode(const std::vector<std::string>& args);

// Unsigned 32-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// The process arguments, the program path first (from /proc/self/cmdline).
const std::vector<std::string>& process_arguments();

// The maker's reverse-domain prefix + the app id with every "-" removed.
std::string application_identifier(std::string_view app_id);

// A string value of the user's hive (an empty value name reads the key's default value).
// None for a missing key or value, a value that is not a string, or one longer than 511
// UTF-16 units (it would not fit the 1,024-byte buffer). No trimming.
std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value_name);

// Some process argument (the program path included) is exactly "--restarted".
bool has_restarted_flag();
bool has_restarted_flag(const std::vector<std::string>& args);

// Writes the crash-context folder and version; each keeps its first value.
void set_crash_context(const std::filesystem::path& data_folder, const std::string& version);
std::optional<std::filesystem::path> crash_context_folder();
std::optional<std::string> crash_context_version();

// What retiring an earlier identity does beyond its files and autostart entries; tests stand
// in for it.
struct RenameActions {
  struct Ran {
    bool started = false;
    std::optional<int> code;  // none when a signal ended it
    std::string error;        // why it did not start
  };
  // Ends every process of this user (this one never) running the executable, and waits.
  std::function<void(const std::filesystem::path& executable)> end_processes_running;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs the argument vector (never through a shell) and waits for it.
  std::function<Ran(const std::vector<std::string>& argv)> run_and_wait;
  std::function<std::chrono::steady_clock::time_point()> now;
};
RenameActions system_rename_actions();

// Retires the install of the same product under an earlier name (old_name, old executable
// stem): ends the old copy, keeps its autostart on/off state for app_name, runs its
// uninstaller and removes its autostart entry. The messages it produced, in order; none when
// nothing of the old install is left.
std::vector<std::string> retire_previous_identity(const std::string& old_name, const std::string& old_stem,
                                                  const std::string& app_name, const RenameActions& actions);

struct SdkKey {
  std::string app_id;
  std::string api_key;
};
// Process-wide write-once values (the first value stays).
plat::OnceCell<SdkKey>& sdk_key_cell();
plat::OnceCell<std::vector<std::string>>& rename_notes();

}  // namespace tolvik
