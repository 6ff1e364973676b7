/*
 * Carries an update from configuration to a started installer. UpdaterBuilder collects settings
 * and validates them in build(); Updater::check() reads the feed and copies all that later steps
 * need into an Update, so download(), verify() and install() work without the Updater. install()
 * does not check the signature itself: it only compares the file on disk with the bytes it was
 * given, so those must be bytes that download() or verify() has accepted. Errors travel as return
 * values from step to step.
 */
#include "framework/update/update_helper.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "framework/update/feed_fetch.hpp"
#include "framework/update/minisign.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/strict_json.hpp"

namespace fw::update {

namespace {

UpdateError setting_error(std::string text) { return UpdateError{UpdateErrorKind::Setting, std::move(text), {}}; }

// Accepts the characters HTTP allows in a header name; a space, colon or line break is refused,
// and so is an empty name.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Tabs, bytes from 0x80 up and an empty value pass. Refusing CR and LF keeps a value from starting
// another header line.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at every step and the loop would
// not end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

// A text from the network as a JSON string: quoted, control characters escaped, so it cannot
// break a log line.
std::string json_quoted(const std::string& text) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw while an
  // error is being reported.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The main text stays fixed for every unreadable feed, and the detail goes into the causes.
UpdateError feed_error(std::string detail) {
  return UpdateError{UpdateErrorKind::Response, "failed to deserialize release JSON", {std::move(detail)}};
}

// The installer entry of the running platform, else the feed's top-level one.
std::optional<UpdateError> pick_entry(const nlohmann::json& feed, const std::string& platform, Update& update) {
  const nlohmann::json* entry = &feed;
  if (auto platforms = feed.find("platforms"); platforms != feed.end() && platforms->is_object()) {
    // A platforms object without this platform falls back to the top level, but an entry that is
    // present and malformed is an error, with no fallback.
    if (auto it = platforms->find(platform); it != platforms->end()) entry = &*it;
  }
  if (!entry->is_object()) return feed_error("the entry for " + platform + " is not an object");
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return feed_error("no url and signature for " + platform);
  }
  // Written only once both fields have passed, so a failure leaves the update untouched.
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  return std::nullopt;
}

}  // namespace

// Missing or wrongly typed values are skipped and keep their defaults; nothing is reported here.
// Values the updater cannot work without are refused later by build().
UpdaterSettings updater_settings_from(const nlohmann::json& plugin_settings) {
  UpdaterSettings settings;
  if (!plugin_settings.is_object()) return settings;
  auto updater = plugin_settings.find("updater");
  if (updater == plugin_settings.end() || !updater->is_object()) return settings;
  if (auto it = updater->find("endpoints"); it != updater->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) settings.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = updater->find("pubkey"); it != updater->end() && it->is_string()) settings.pubkey = *it;
  if (auto it = updater->find("requireSignedVersion"); it != updater->end() && it->is_boolean()) {
    settings.require_signed_version = it->get<bool>();
  }
  if (auto it = updater->find("windows"); it != updater->end() && it->is_object()) {
    if (auto mode = it->find("installMode"); mode != it->end() && mode->is_string()) settings.install_mode = *mode;
  }
  return settings;
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, UpdateTarget target) {
  // Only the first configured endpoint is used. The address and key are copied out before settings
  // is moved from below.
  if (!settings.endpoints.empty()) updater_.endpoint_ = settings.endpoints.front();
  updater_.pubkey_ = settings.pubkey;
  updater_.settings_ = std::move(settings);
  updater_.target_ = std::move(target);
  // Strictly newer: running 1.2.0 is offered 1.2.1, but not 1.2.0 again.
  updater_.comparator_ = [](const plat::SemVer& running, const plat::SemVer& offered) { return offered > running; };
}

UpdaterBuilder& UpdaterBuilder::endpoint(std::string url) {
  updater_.endpoint_ = std::move(url);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  updater_.pubkey_ = std::move(key);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::header(std::string name, std::string value) {
  if (!is_token(name) || !is_header_value(value)) {
    // The chain cannot return an error, so the first refusal is kept for build() and later ones do
    // not replace it. The value is left out of the text, and the name appears only if it is itself
    // valid.
    if (!refused_) refused_ = "invalid request header " + (is_token(name) ? name : std::string("name"));
  } else {
    updater_.headers_.emplace_back(std::move(name), std::move(value));
  }
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::seconds timeout) {
  updater_.timeout_ = timeout;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::installer_args(std::vector<std::string> args) {
  updater_.installer_args_ = std::move(args);
  return *this;
}

// Replaces the default strictly-newer rule. It must hold a callable, since check() calls it
// without a test.
UpdaterBuilder& UpdaterBuilder::comparator(VersionComparator comparator) {
  updater_.comparator_ = std::move(comparator);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::before_exit(std::function<void()> hook) {
  updater_.before_exit_ = std::move(hook);
  return *this;
}

// Reports the first problem found, refused headers before all else. The Updater is returned as a
// copy, so the builder can be used again.
std::variant<Updater, UpdateError> UpdaterBuilder::build() const {
  if (refused_) return setting_error(*refused_);
  if (updater_.endpoint_.empty()) return setting_error("no release feed address");
  // Before any URL parsing, so a feed address is judged as it is written.
  if (!updater_.endpoint_.starts_with("https://")) return setting_error("the release feed address must be https");
  // Found here, a bad key stops the update before anything is fetched.
  if (!minisign_key_id(updater_.pubkey_)) return setting_error("the public key is not a minisign key");
  if (!plat::SemVer::parse(updater_.target_.current_version)) {
    return setting_error("invalid current version " + json_quoted(updater_.target_.current_version));
  }
  return updater_;
}

std::variant<std::optional<Update>, UpdateError> Updater::check() const {
  FetchRequest request;
  request.url = replace_all(endpoint_, "{{current_version}}", target_.current_version);
  request.headers = headers_;
  request.timeout = timeout_;
  request.max_bytes = kFeedMaxBytes;
  auto fetched = fetch(request, "could not fetch a valid release JSON");
  if (auto* error = std::get_if<UpdateError>(&fetched)) {
    // An oversized feed is reported as an unreadable one (kind Response), with the size error as
    // its cause. Other fetch errors pass through unchanged.
    if (error->kind == UpdateErrorKind::TooLarge) return feed_error(error->text);
    return *error;
  }

  auto feed = plat::parse_json_strict(std::get<std::string>(fetched));
  if (!feed) return feed_error(feed.error());
  if (!feed->is_object()) return feed_error("the release is not a JSON object");
  auto version = feed->find("version");
  if (version == feed->end() || !version->is_string()) return feed_error("no version text");

  Update update;
  update.current_version = target_.current_version;
  update.version = version->get<std::string>();
  auto offered = plat::SemVer::parse(update.version);
  if (!offered) return feed_error("invalid version " + json_quoted(update.version));
  // Runs before the version comparison, so a feed without a usable entry is an error even when it
  // offers nothing newer.
  if (auto error = pick_entry(*feed, target_.platform, update)) return *error;
  // Dereferenced without a test because build() has already parsed this same text.
  auto running = plat::SemVer::parse(target_.current_version);
  if (!comparator_(*running, *offered)) return std::optional<Update>();

  update.feed = std::move(*feed);
  update.pubkey = pubkey_;
  update.require_signed_version = settings_.require_signed_version;
  // In quiet mode with configured "--x", the installer gets "/S" and then "--x".
  if (settings_.install_mode == "quiet") update.installer_args.push_back("/S");
  update.installer_args.insert(update.installer_args.end(), installer_args_.begin(), installer_args_.end());
  update.headers = headers_;
  update.package_name = target_.package_name;
  update.before_exit = before_exit_;
  return std::optional<Update>(std::move(update));
}

std::variant<std::string, UpdateError> download(const Update& update) {
  FetchRequest request;
  request.url = update.url;
  request.headers = update.headers;
  request.timeout = update.download_timeout;
  request.max_bytes = kInstallerMaxBytes;
  auto fetched = fetch(request, "could not download the installer");
  if (auto* error = std::get_if<UpdateError>(&fetched)) return *error;
  // The bytes leave this function only after the signature check has accepted them.
  if (auto error = verify(update, std::get<std::string>(fetched))) return *error;
  // The explicit move matters: the string sits inside the variant, so a plain return would copy up
  // to 512 MiB.
  return std::move(std::get<std::string>(fetched));
}

std::optional<UpdateError> verify(const Update& update, std::string_view installer) {
  auto checked = verify_minisign(update.pubkey, update.signature, installer);
  if (auto* error = std::get_if<UpdateError>(&checked)) return *error;
  // The feed itself is not signed, so its version is held against the signed comment. A correctly
  // signed installer whose comment names another version is refused.
  return check_signed_version(std::get<std::string>(checked), update.version, update.require_signed_version);
}

InstallLaunch default_install_launch() {
  InstallLaunch launch;
  launch.spawn = [](const std::vector<std::string>& argv, const plat::SpawnOptions& options) {
    return plat::spawn_process(argv, options);
  };
  launch.exit_success = [] {
    // _Exit skips atexit handlers, static destructors and stdio flushing, so buffered output has
    // to be written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  return launch;
}

UpdateError install(const Update& update, const std::string& installer, const InstallLaunch& launch) {
  auto io_error = [](std::string text) { return UpdateError{UpdateErrorKind::Io, std::move(text), {}}; };
  auto folder = plat::make_private_folder(plat::temp_dir(), update.package_name + "-" + update.version + "-updater-");
  if (auto* error = std::get_if<std::string>(&folder)) return io_error(*error);
  auto path = std::get<std::filesystem::path>(folder) / (update.package_name + "-" + update.version + "-installer");
  // Mode 0700 lets the owner alone read, write and execute the file.
  if (auto error = plat::write_new_file(path, installer, 0700)) return io_error(*error);

  // Runs before the last file check and the start, so an error returned after this point reaches a
  // caller whose before-exit work is already done.
  if (update.before_exit) update.before_exit();
  // The hook takes seconds; the file must still be the one that was verified.
  if (!plat::file_holds(path, installer)) return io_error("the installer changed on disk before it was started");

  // The first argument is the installer's own path, as a program expects; the configured ones
  // follow.
  std::vector<std::string> argv{path.string()};
  argv.insert(argv.end(), update.installer_args.begin(), update.installer_args.end());
  plat::SpawnOptions options;
  options.detached = true;
  options.quiet = true;
  options.cwd = std::get<std::filesystem::path>(folder).string();
  std::fflush(nullptr);
  auto spawned = launch.spawn(argv, options);
  if (!spawned.ok()) return UpdateError{UpdateErrorKind::Spawn, "cannot start the installer: " + spawned.error, {}};
  launch.exit_success();
  // Reached only when exit_success returns, as a replacement in a test may do.
  return UpdateError{UpdateErrorKind::Spawn, "the process did not end after the installer started", {}};
}

}  // namespace fw::update
