#include "config/app_context.hpp"

#include "build_settings.hpp"
#include "platform/panic.hpp"

namespace config {
namespace {

constexpr const char* kProductName = "Kalvora";
constexpr const char* kProductWord = "kalvora";

std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

std::string content_security_policy() {
  return std::string("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: ") +
         build_settings::kIpcOrigin + " https://" + build_settings::kAnalyticsIngestHost + " https://" +
         build_settings::kAnalyticsAssetHost;
}

nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json updater;
  updater["endpoints"] = {std::string("https://") + build_settings::kUpdateHost + "/" + kProductWord +
                          "/stable/latest.json"};
  updater["pubkey"] = build_settings::kUpdatePubkey;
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
  ctx.version = build_settings::kVersion;
  ctx.identifier = std::string(build_settings::kIdentifierPrefix) + kProductWord;
  ctx.csp = content_security_policy();

  ctx.plugin_settings = plugin_settings();
  ctx.default_icon = default_window_icon();

  auto version = plat::SemVer::parse(ctx.version);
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
