// The framework's update helper: a builder started from the application configuration's
// updater settings, a feed check, a download with its signature check, a second check, and an
// install that starts the installer and ends the process. Every call blocks its thread; the
// updater runs them on its own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/update/update_error.hpp"
#include "platform/process.hpp"
#include "platform/semver.hpp"

namespace fw::update {

// The "updater" object of the application configuration's plugin settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  std::string install_mode;  // "quiet" adds the installer's quiet flag
};
UpdaterSettings updater_settings_from(const nlohmann::json& plugin_settings);

// What the helper knows of the running app.
struct UpdateTarget {
  std::string current_version;  // semantic version text
  std::string package_name;     // names the installer's folder
  std::string platform;         // the feed's platform entry, "linux-x86_64"
};

// Caps on what the network may hand us.
inline constexpr std::size_t kFeedMaxBytes = 1 << 20;
inline constexpr std::size_t kInstallerMaxBytes = std::size_t{512} << 20;

// An offered build, as the check found it in the feed.
struct Update {
  std::string current_version;
  std::string version;    // the feed's version text
  std::string signature;  // base64 of the whole .minisig file
  std::string url;        // https download address
  std::chrono::seconds download_timeout{900};
  nlohmann::json feed;  // the whole feed as read
  std::string pubkey;
  bool require_signed_version = false;
  std::vector<std::string> installer_args;  // quiet flag first, then the configured ones
  std::vector<std::pair<std::string, std::string>> headers;
  std::string package_name;
  std::function<void()> before_exit;
};

using VersionComparator = std::function<bool(const plat::SemVer& running, const plat::SemVer& offered)>;

class Updater {
 public:
  // None when the comparator says no; else the offered build.
  std::variant<std::optional<Update>, UpdateError> check() const;

 private:
  friend class UpdaterBuilder;
  std::string endpoint_;
  std::string pubkey_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::seconds timeout_{30};
  std::vector<std::string> installer_args_;
  VersionComparator comparator_;
  std::function<void()> before_exit_;
  UpdaterSettings settings_;
  UpdateTarget target_;
};

// Settings that cannot be used are refused when build() runs (kind Setting): a feed address
// that is not https, a header name or value that is not plain visible text, a key that is not
// base64, a current version that does not parse, a missing feed address.
class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterSettings settings, UpdateTarget target);
  UpdaterBuilder& endpoint(std::string url);  // replaces the configured list
  UpdaterBuilder& pubkey(std::string key);
  UpdaterBuilder& header(std::string name, std::string value);
  UpdaterBuilder& timeout(std::chrono::seconds timeout);
  UpdaterBuilder& installer_args(std::vector<std::string> args);  // after the configured ones
  UpdaterBuilder& comparator(VersionComparator comparator);
  UpdaterBuilder& before_exit(std::function<void()> hook);
  std::variant<Updater, UpdateError> build() const;

 private:
  Updater updater_;
  std::optional<std::string> refused_;
};

// Fetches the installer into memory (capped at kInstallerMaxBytes) and checks its signature.
std::variant<std::string, UpdateError> download(const Update& update);
// The signature check on its own: the minisign check, then the signed-version rule.
std::optional<UpdateError> verify(const Update& update, std::string_view installer);

// How install starts the installer and ends the process; tests replace both.
struct InstallLaunch {
  std::function<plat::Spawned(const std::vector<std::string>& argv, const plat::SpawnOptions& options)> spawn;
  std::function<void()> exit_success;  // never returns
};
InstallLaunch default_install_launch();

// Writes the installer to an exclusive 0700 folder "<temp>/<package>-<version>-updater-XXXXXX",
// runs the before-exit hook, makes sure the file still holds what was verified, and starts it
// detached with the installer arguments; then ends the process with exit code 0. Returns only
// when something failed.
UpdateError install(const Update& update, const std::string& installer, const InstallLaunch& launch);

}  // namespace fw::update
