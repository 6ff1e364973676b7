#include "shell/startup/previous_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "shell/startup/hive_read.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The old install's folder: the hive's record of it, else the local data folder joined with the
// old name. It decides which uninstaller runs and what is removed, so only an absolute folder
// that is not a link and belongs to this user is taken.
std::optional<fs::path> old_install_folder(const std::string& old_name) {
  fs::path folder;
  if (auto recorded = read_hkcu_string("Software\\Tolvik\\" + old_name, ""); recorded && !recorded->empty())
    folder = *recorded;
  else if (auto local = plat::local_dir()) folder = *local / old_name;
  if (!folder.is_absolute()) return std::nullopt;
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid != ::getuid())) return std::nullopt;
  return folder;
}

// The old entry's on/off state under the new name, when the new name has none yet: the old
// entry without the command it started, which the autostart repair writes for the new copy.
bool keep_autostart_state(const std::string& old_name, const std::string& app_name) {
  namespace xdg = plat::xdg_autostart;
  const fs::path from = xdg::entry_path(xdg::user_dir(), old_name);
  const fs::path to = xdg::entry_path(xdg::user_dir(), app_name);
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
    for (pid_t pid : pids) plat::kill_process(pid, SIGKILL);
    for (pid_t pid : pids) plat::wait_for_pid_exit(pid, 5000);
  };
  a.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  a.run_and_wait = [](const std::vector<std::string>& argv) -> RenameActions::Ran {
    plat::SpawnOptions options;
    options.quiet = true;
    auto child = plat::spawn_process(argv, options);
    if (!child.ok()) return plat::fail(child.error);
    auto status = plat::wait_process(child.pid, -1);
    return status.kind == plat::ExitStatus::Kind::Exited ? std::optional<int>(status.code) : std::nullopt;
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
  if (!path_exists(executable) && !path_exists(uninstaller) && !read_run_value(AutostartRoot::User, old_name))
    return notes;

  notes.push_back(fmt::format("rename: found the old \"{}\" install in {}", old_name, folder->string()));
  if (path_exists(executable)) {
    actions.end_processes_running(executable);
    actions.sleep(std::chrono::milliseconds(1500));
  }
  if (keep_autostart_state(old_name, app_name))
    notes.push_back(fmt::format("rename: kept the Startup apps on/off state of \"{}\" for \"{}\"", old_name, app_name));
  if (path_exists(uninstaller)) {
    const auto started = actions.now();
    // The folder travels as one argument of its own, so blanks in it need no quoting.
    auto ran = actions.run_and_wait({uninstaller.string(), "/S", "_?=" + folder->string()});
    if (!ran.ok()) {
      notes.push_back(fmt::format("rename: old uninstaller didn't run: {}", ran.error()));
    } else {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(actions.now() - started).count();
      notes.push_back(fmt::format("rename: old uninstaller exit {} in {} s", debug_code(ran.value()), seconds));
    }
    fs::remove(uninstaller, ec);
    if (fs::is_empty(*folder, ec) && !ec) fs::remove(*folder, ec);
  }
  delete_autostart_values(old_name);
  notes.push_back(fmt::format("rename: old copy {}, old Run value {}",
                              path_exists(executable) ? "still present" : "removed",
                              read_run_value(AutostartRoot::User, old_name) ? "still present" : "removed"));
  return notes;
}

}  // namespace tolvik
