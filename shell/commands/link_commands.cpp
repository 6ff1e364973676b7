/*
 * Carries out the page commands that leave the app: opening a link, showing the desktop's
 * installed software, uninstalling and quitting. Each checks its target before it starts anything
 * and hands a failure back as text for the page. The two commands that end the app request the
 * exit as their last step before replying.
 */
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "framework/link.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/services/telemetry.hpp"

namespace tolvik {
namespace {

// The installed-software views of the desktops' software managers, tried in this order; started
// by absolute path, never through PATH.
struct SoftwareManager {
  const char* path;
  std::vector<std::string> args;
};
const SoftwareManager kSoftwareManagers[] = {
    {"/usr/bin/gnome-software", {"--mode=installed"}},
    {"/usr/bin/plasma-discover", {"--mode", "Installed"}},
};
constexpr const char* kUninstallerName = "uninstall";

}  // namespace

CommandResult open_url_command(fw::AppHandle& app, const std::string& url) {
  if (!fw::is_openable_link(url)) return CommandResult::fail("only https links");
  if (auto opened = app.open_url(url); !opened) return CommandResult::fail(opened.error());
  return CommandResult::ok();
}

CommandResult open_installed_apps_command(fw::AppHandle&) {
  for (const auto& manager : kSoftwareManagers) {
    struct stat st {};
    // A manager that is missing or is not a regular file is passed over; stat follows symbolic
    // links, so a link to a regular file counts.
    if (::stat(manager.path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::vector<std::string> argv = {manager.path};
    argv.insert(argv.end(), manager.args.begin(), manager.args.end());
    // Started as the desktop starts it: without the settings this process keeps to itself.
    auto started = plat::start_desktop_program(argv);
    // Only the first manager found is started. If that fails, its error is the reply and the next
    // one is not tried.
    if (!started) return CommandResult::fail(started.error());
    return CommandResult::ok();
  }
  return CommandResult::fail(translate("shell.error.noSoftwareManager"));
}

CommandResult uninstall_command(fw::AppHandle& app) {
  std::string exe = app.executable_path();
  if (exe.empty()) return CommandResult::fail("the running executable's path is unknown");
  std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  // A bare file name has an empty parent; going on would look for the uninstaller in the current
  // directory.
  if (folder.empty()) return CommandResult::fail("no install folder");
  std::filesystem::path path = folder / kUninstallerName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return CommandResult::fail(translate("shell.error.noUninstaller"));
  plat::SpawnOptions options;
  // The uninstaller has to outlive this process, which exits right after starting it.
  options.detached = true;
  auto spawned = plat::spawn_process({path.string()}, options);
  if (!spawned.ok()) return CommandResult::fail(spawned.error);
  // Reached only once the uninstaller has started, so a failed start leaves the app running to
  // show the error.
  app.exit(0);
  return CommandResult::ok();
}

CommandResult quit_command(fw::AppHandle& app) {
  track_event("app_quit", {{"source", "settings"}});
  app.exit(0);
  return CommandResult::ok();
}

}  // namespace tolvik
