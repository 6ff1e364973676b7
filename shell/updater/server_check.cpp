/*
 * Makes the requests of a check round and fits their results to the round's own types.
 * check_servers gathers servers, keys and shared settings and hands them to check_servers_with,
 * which calls back into check_server for each request. check_server builds a helper for one
 * address and key, runs the check and turns the result into an update, none or a ServerError.
 */
#include "shell/updater/server_check.hpp"

#include <glib.h>

#include <cstdlib>

#include "config/build_settings.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/updater.hpp"
#include "shell/shell.hpp"
#include "shell/updater/installer_hook.hpp"

namespace tolvik {

namespace {

constexpr const char* kPlatform = "linux-x86_64";

// For faults found before the check itself runs; they get the kind "other" without going through
// the classifier.
ServerError preparation_error(const std::string& base, const std::string& text) {
  return ServerError{server_host(base), plat::first_chars(text, 160), "other"};
}

}  // namespace

std::string update_base(std::string_view host) { return "https://" + std::string(host); }

CheckSettings check_settings(fw::AppHandle& app, ReleaseChannel channel) {
  const auto& context = app_context(app);
  auto shell = try_get_shell(app);
  CheckSettings settings;
  settings.updater = fw::update::updater_settings_from(context.plugin_settings);
  settings.target = fw::update::UpdateTarget{context.version, context.package_name, kPlatform};
  settings.app_id = shell ? shell->app_id : context.package_name;
  settings.channel = channel;
  settings.update_id = update_id();
  // The hook keeps a plain pointer, so the app must outlive these settings and whatever holds a
  // copy of the hook.
  fw::AppHandle* handle = &app;
  settings.before_exit = [handle] { before_installer_exit(*handle); };
  return settings;
}

ServerAnswer check_server(const CheckSettings& settings, const std::string& base, const std::string& pubkey) {
  std::string address = feed_address(base, settings.app_id, channel_name(settings.channel));
  // Only this copy gets the real version, to test that the address is well formed; the builder
  // receives the one with the placeholder. 19 is the length of {{current_version}}. If
  // feed_address stopped writing that text, find would return npos and replace would throw.
  std::string sample = address;
  sample.replace(sample.find("{{current_version}}"), 19, settings.target.current_version);
  if (plat::url_without_query(sample).empty()) return preparation_error(base, "invalid release feed address");

  fw::update::UpdaterBuilder builder(settings.updater, settings.target);
  // version_differs accepts older versions too; the rollback rule is applied later, in
  // apply_version_policy. --updated is the mark by which settle_pending knows that the installer
  // relaunched the app.
  builder.endpoint(address)
      .pubkey(pubkey)
      .header("X-Tolvik-Update-Id", settings.update_id)
      .timeout(settings.timeout)
      .installer_args({"/R", "/ARGS", "--autostart", "--updated"})
      .comparator(version_differs)
      .before_exit(settings.before_exit);
  auto built = builder.build();
  if (auto* error = std::get_if<fw::update::UpdateError>(&built)) return preparation_error(base, error->text);

  auto checked = std::get<fw::update::Updater>(built).check();
  if (auto* error = std::get_if<fw::update::UpdateError>(&checked)) {
    // The kind is chosen from the shortened text, the same one that is reported.
    std::string text = check_error_text(*error);
    return ServerError{server_host(base), text, classify_update_error(text)};
  }
  auto& update = std::get<std::optional<fw::update::Update>>(checked);
  if (!update) return NoUpdate{};
  return std::move(*update);
}

CheckOutcome check_servers(fw::AppHandle& app, ReleaseChannel channel) {
  const auto& settings = config::build_settings();
  std::optional<std::string> env_endpoint;
  const char* endpoint = std::getenv("TOLVIK_UPDATE_ENDPOINT");
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (endpoint != nullptr && g_utf8_validate(endpoint, -1, nullptr)) env_endpoint = std::string(endpoint);
  auto servers =
      update_servers(env_endpoint, update_base(settings.update_host), update_base(settings.update_fallback_host));
  // The settings are built once, when the callback is made, so the requests of one round share the
  // same update id and time-out.
  return check_servers_with(
      servers, std::string(settings.update_pubkey), std::string(settings.update_pubkey_2), app_context(app).version,
      [request = check_settings(app, channel)](const std::string& base, const std::string& key) {
        return check_server(request, base, key);
      },
      [](const std::string& line) { log_line(line); });
}

}  // namespace tolvik
