#include <sys/stat.h>

#include <filesystem>

#include "platform/process.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/services/telemetry.hpp"

namespace tolvik {
namespace {

constexpr const char* kInstalledAppsUri = "ms-settings:appsfeatures";
constexpr const char* kSoftwareCenter = "/usr/bin/gnome-software";
constexpr const char* kUninstallerName = "uninstall";

}  // namespace

bool is_openable_https_url(const std::string& url) {
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;  // blanks and control characters
  std::string authority = url.substr(8, url.find_first_of("/?#", 8) - 8);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    std::string port = host.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c == '\\' || c == '%' || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}')
      return false;
  return true;
}

CommandResult open_url_command(fw::AppHandle& app, const std::string& url) {
  if (!is_openable_https_url(url)) return CommandResult::fail("only https links");
  if (auto error = app.open_url(url)) return CommandResult::fail(*error);
  return CommandResult::ok();
}

CommandResult open_installed_apps_command(fw::AppHandle& app) {
  struct stat st{};
  if (::stat(kSoftwareCenter, &st) == 0 && S_ISREG(st.st_mode)) {
    plat::SpawnOptions options;
    options.detached = true;
    options.quiet = true;
    auto spawned = plat::spawn_process({kSoftwareCenter, "--mode=installed"}, options);
    if (!spawned.ok()) return CommandResult::fail(spawned.error);
    return CommandResult::ok();
  }
  if (auto error = app.open_url(kInstalledAppsUri)) return CommandResult::fail(*error);
  return CommandResult::ok();
}

CommandResult uninstall_command(fw::AppHandle& app) {
  std::string exe = app.executable_path();
  if (exe.empty()) return CommandResult::fail("the running executable's path is unknown");
  std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  if (folder.empty()) return CommandResult::fail("no install folder");
  std::filesystem::path path = folder / kUninstallerName;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return CommandResult::fail(translate("shell.error.noUninstaller"));
  plat::SpawnOptions options;
  options.detached = true;
  auto spawned = plat::spawn_process({path.string()}, options);
  if (!spawned.ok()) return CommandResult::fail(spawned.error);
  app.exit(0);
  return CommandResult::ok();
}

CommandResult quit_command(fw::AppHandle& app) {
  track_event("app_quit", {{"source", "settings"}});
  app.exit(0);
  return CommandResult::ok();
}

}  // namespace tolvik
