/*
 * Decides from the command line how the process runs, and supplies the values and clean-up steps
 * that start-up shares. decide_startup_mode works only on the argument list it is given, while
 * process_arguments supplies the real one. Crash context, SDK key and rename notes sit in
 * write-once cells. retire_previous_identity removes an earlier install in a fixed order: end the
 * old copy, carry its autostart state over, run the uninstaller, then delete the uninstaller and
 * the autostart entry. Its process and clock work goes through RenameActions.
 */
#include "shell/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "platform/hive.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {
namespace {

constexpr std::string_view kWatchOwner = "--watch-owner=";
constexpr std::string_view kRelaunchAfter = "--relaunch-after=";

// substr cuts the count to what is there, so an argument shorter than the prefix just compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  auto value = plat::parse_unsigned_decimal(text);
  // The range is checked before the cast, which would turn 4294967296 into 0; 4294967295 is the
  // highest id accepted.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

StartupMode decide_startup_mode(const std::vector<std::string>& args) {
  StartupMode mode;
  // Only the first --watch-owner= counts, the program path included; an invalid id starts
  // the app normally.
  auto watch = std::find_if(args.begin(), args.end(), [](const std::string& a) { return starts_with(a, kWatchOwner); });
  if (watch != args.end())
    if (auto pid = parse_process_id(std::string_view(*watch).substr(kWatchOwner.size()))) {
      mode.kind = StartupMode::Kind::Watcher;
      mode.watch_pid = *pid;
      return mode;
    }

  // std::next on an empty list would step past its end, so that case is handled apart.
  auto after_program = args.empty() ? args.end() : std::next(args.begin());
  auto has = [&](std::string_view flag) {
    return std::find(after_program, args.end(), flag) != args.end();
  };
  // --silent and --reinstall count only together with this flag, at any position after the program
  // path.
  if (has("--report-uninstall")) {
    mode.kind = StartupMode::Kind::UninstallReport;
    mode.silent = has("--silent");
    mode.reinstall = has("--reinstall");
    return mode;
  }

  // Here an invalid id does not end the search: "--relaunch-after=x" followed by
  // "--relaunch-after=42" gives 42.
  for (const auto& a : args)
    if (starts_with(a, kRelaunchAfter))
      if (auto pid = parse_process_id(std::string_view(a).substr(kRelaunchAfter.size()))) {
        mode.relaunch_after = *pid;
        break;
      }
  return mode;
}

const std::vector<std::string>& process_arguments() {
  static const std::vector<std::string> args = plat::own_arguments();
  return args;
}

std::string application_identifier(std::string_view app_id) {
  std::string word(app_id);
  std::erase(word, '-');
  return std::string(config::build_settings().identifier_prefix) + word;
}

std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value_name) {
  auto value = plat::Hive::user().read_string(subkey, value_name);
  // The registry reads into 1,024 bytes: 511 UTF-16 units and the terminating NUL.
  if (!value || plat::utf16_units(*value) > 511) return std::nullopt;
  return value;
}

bool has_restarted_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--restarted") != args.end();
}

bool has_restarted_flag() { return has_restarted_flag(process_arguments()); }

namespace {
plat::OnceCell<std::filesystem::path>& folder_cell() {
  static plat::OnceCell<std::filesystem::path> cell;
  return cell;
}
plat::OnceCell<std::string>& version_cell() {
  static plat::OnceCell<std::string> cell;
  return cell;
}
}  // namespace

void set_crash_context(const std::filesystem::path& data_folder, const std::string& version) {
  // The cells are separate, so a crash between the two calls finds the folder but no version.
  folder_cell().set(data_folder);
  version_cell().set(version);
}

std::optional<std::filesystem::path> crash_context_folder() { return folder_cell().get(); }
std::optional<std::string> crash_context_version() { return version_cell().get(); }

plat::OnceCell<SdkKey>& sdk_key_cell() {
  static plat::OnceCell<SdkKey> cell;
  return cell;
}

plat::OnceCell<std::vector<std::string>>& rename_notes() {
  static plat::OnceCell<std::vector<std::string>> cell;
  return cell;
}

namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // A path that cannot be examined counts as absent, since this form reports an error instead of
  // throwing.
  return fs::exists(path, ec);
}

// The old install's folder: the hive's record of it, else the local data folder joined with the
// old name. It decides which uninstaller runs and what is removed, so only an absolute folder
// that is not a link and belongs to this user is taken.
std::optional<fs::path> old_install_folder(const std::string& old_name) {
  fs::path folder;
  if (auto recorded = read_hkcu_string("Software\\Tolvik\\" + old_name, ""); recorded && !recorded->empty())
    folder = *recorded;
  else if (auto local = plat::local_dir())
    folder = *local / old_name;
  // Also catches the case where neither source gave a folder, as an empty path is not absolute.
  if (!folder.is_absolute()) return std::nullopt;
  struct stat st;
  // lstat looks at a link itself, not its target. A missing folder passes, so a leftover autostart
  // entry can still be found and removed.
  if (::lstat(folder.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid != ::getuid())) return std::nullopt;
  return folder;
}

// The old entry's on/off state under the new name, when the new name has none yet: the old
// entry without the command it started, which the autostart repair writes for the new copy.
bool keep_autostart_state(const std::string& old_name, const std::string& app_name) {
  namespace xdg = plat::xdg_autostart;
  const fs::path from = xdg::entry_path(xdg::user_dir(), old_name);
  const fs::path to = xdg::entry_path(xdg::user_dir(), app_name);
  // An entry already under the new name wins, so a choice made there is kept.
  if (!xdg::read_entry(from) || path_exists(to)) return false;
  auto kept = xdg::entry_without_command(from, app_name);
  return kept.ok() && !write_file_atomic(to, kept.value());
}

std::string debug_code(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

RenameActions system_rename_actions() {
  RenameActions a;
  a.end_processes_running = [](const fs::path& executable) {
    auto pids = plat::processes_running(executable.string());
    // All are killed before the first wait, so they end side by side and not one after another.
    for (pid_t pid : pids) plat::kill_process(pid, SIGKILL);
    for (pid_t pid : pids) plat::wait_for_pid_exit(pid, 5000);
  };
  a.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  a.run_and_wait = [](const std::vector<std::string>& argv) {
    RenameActions::Ran ran;
    plat::SpawnOptions options;
    options.quiet = true;
    auto child = plat::spawn_process(argv, options);
    if (!child.ok()) {
      ran.error = child.error;
      return ran;
    }
    ran.started = true;
    auto status = plat::wait_process(child.pid, -1);
    // A child ended by a signal leaves the code empty, which the note shows as None; an exit with
    // 0 shows as Some(0).
    if (status.kind == plat::ExitStatus::Kind::Exited) ran.code = status.code;
    return ran;
  };
  a.now = [] { return std::chrono::steady_clock::now(); };
  return a;
}

std::vector<std::string> retire_previous_identity(const std::string& old_name, const std::string& old_stem,
                                                  const std::string& app_name, const RenameActions& actions) {
  std::vector<std::string> notes;
  auto folder = old_install_folder(old_name);
  if (!folder) return notes;
  const fs::path executable = *folder / old_stem;
  const fs::path uninstaller = *folder / "uninstall";
  // An old identity that names this very install would end and uninstall the running app.
  std::error_code ec;
  if (path_exists(executable) && fs::equivalent(executable, plat::current_executable(), ec)) return notes;
  // With nothing left of the old install, later starts stop here and add no notes.
  if (!path_exists(executable) && !path_exists(uninstaller) && !read_run_value(AutostartRoot::User, old_name))
    return notes;

  notes.push_back(fmt::format("rename: found the old \"{}\" install in {}", old_name, folder->string()));
  if (path_exists(executable)) {
    actions.end_processes_running(executable);
    actions.sleep(std::chrono::milliseconds(1500));
  }
  // Must come before the autostart values are deleted below, as it reads the old entry.
  if (keep_autostart_state(old_name, app_name))
    notes.push_back(
        fmt::format("rename: kept the Startup apps on/off state of \"{}\" for \"{}\"", old_name, app_name));
  if (path_exists(uninstaller)) {
    const auto started = actions.now();
    // The folder travels as one argument of its own, so blanks in it need no quoting.
    auto ran = actions.run_and_wait({uninstaller.string(), "/S", "_?=" + folder->string()});
    if (!ran.started) {
      notes.push_back(fmt::format("rename: old uninstaller didn't run: {}", ran.error));
    } else {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(actions.now() - started).count();
      notes.push_back(fmt::format("rename: old uninstaller exit {} in {} s", debug_code(ran.code), seconds));
    }
    // Removed whatever the run's result, so a later start does not run it again.
    fs::remove(uninstaller, ec);
    // Only an empty folder goes; files the uninstaller left behind keep it.
    if (fs::is_empty(*folder, ec) && !ec) fs::remove(*folder, ec);
  }
  // Also reached without an uninstaller, when the autostart value is all that is left.
  delete_autostart_values(old_name);
  notes.push_back(fmt::format("rename: old copy {}, old Run value {}",
                              path_exists(executable) ? "still present" : "removed",
                              read_run_value(AutostartRoot::User, old_name) ? "still present" : "removed"));
  return notes;
}

}  // namespace tolvik
