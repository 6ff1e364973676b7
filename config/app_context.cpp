/*
 * Assembles the AppContext value from compiled-in constants, the build settings and the asset
 * table handed over by the caller. Small helpers shape the derived parts, such as the content
 * security policy and the updater's settings, and build_app_context copies them in. The version
 * text is parsed before the context is returned, so a malformed one ends in a panic instead of a
 * context.
 */
#include "config/app_context.hpp"

#include "config/build_settings.hpp"
#include "platform/panic.hpp"

namespace config {
namespace {

constexpr const char* kProductName = "Kalvora";
constexpr const char* kProductWord = "kalvora";

// A setting that names a bare host means that host over https.
std::string https_origin(std::string_view host) {
  if (host.find("://") != std::string_view::npos) return std::string(host);
  return "https://" + std::string(host);
}

std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

std::string content_security_policy() {
  const BuildSettings& s = build_settings();
  // The ipc origin and both analytics origins extend connect-src, the last directive here; a
  // directive appended after them needs its own ";" first.
  return std::string(
             "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: ") +
         std::string(s.ipc_origin) + " " + https_origin(s.analytics_ingest_host) + " " +
         https_origin(s.analytics_asset_host);
}

nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json updater;
  // A single braced string becomes a JSON array of one, while the braced pair under "windows"
  // becomes an object.
  updater["endpoints"] = {std::string("https://") + std::string(build_settings().update_host) + "/" + kProductWord +
                          "/stable/latest.json"};
  updater["pubkey"] = build_settings().update_pubkey;
  updater["requireSignedVersion"] = true;
  updater["windows"] = {{"installMode", "quiet"}};
  nlohmann::ordered_json settings;
  settings["updater"] = std::move(updater);
  return settings;
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.executable_name = without_spaces(kProductName);
  ctx.version = build_settings().version;
  ctx.identifier = std::string(build_settings().identifier_prefix) + kProductWord;
  ctx.csp = content_security_policy();

  ctx.plugin_settings = plugin_settings();
  ctx.default_icon = default_window_icon();

  auto version = plat::SemVer::parse(ctx.version);
  // The dereference further down relies on the panic not returning.
  if (!version) plat::panic("version \"" + ctx.version + "\" is not a semantic version");
  ctx.package_name = kProductName;
  ctx.package_version = *version;
  ctx.package_authors = "Tolvik";
  ctx.package_description = "";
  ctx.package_word = kProductWord;

  ctx.allow_list = CommandAllowList::build();
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace config
