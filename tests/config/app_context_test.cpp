/*
 * Pins what build_app_context puts together for the program: identity, content security policy,
 * plugin settings, granted commands and default icon. The context tests pass an empty asset table,
 * so nothing they assert depends on embedded front-end files. The identifier prefix and the update
 * key are compared with build_settings(), while the other expected values are written out here and
 * must be changed along with the product.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"

namespace {

TEST(AppContext, CarriesTheIdentityAndPackageDescription) {
  const config::AppContext ctx = config::build_app_context(config::AssetTable());
  EXPECT_EQ(ctx.product_name, "Kalvora");
  EXPECT_EQ(ctx.executable_name, "Kalvora");
  EXPECT_EQ(ctx.version, "0.3.5");
  // The version is held both as text and as parsed numbers, so a version change has to reach both
  // expectations.
  EXPECT_EQ(ctx.package_version, (plat::SemVer{0, 3, 5, "", ""}));
  EXPECT_EQ(ctx.package_name, "Kalvora");
  EXPECT_EQ(ctx.package_authors, "Tolvik");
  EXPECT_EQ(ctx.package_description, "");
  EXPECT_EQ(ctx.package_word, "kalvora");
  EXPECT_EQ(ctx.identifier, std::string(config::build_settings().identifier_prefix) + "kalvora");
  EXPECT_TRUE(ctx.global_bridge);
  EXPECT_FALSE(ctx.freeze_prototype);
  // The allow list test pins the same total, so a changed grant set means updating both.
  EXPECT_EQ(ctx.allow_list.granted_count(), 108u);
}

TEST(AppContext, PolicyHasTheFourDirectivesAndNoScriptSrc) {
  const config::AppContext ctx = config::build_app_context(config::AssetTable());
  // The test build names the ingest service as an origin and its asset host bare.
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' ipc: http://ipc.localhost https://127.0.0.1:47801 https://127.0.0.1:47801");
  // Without a script-src directive a browser applies default-src to scripts, which here is 'self'.
  EXPECT_EQ(ctx.csp.find("script-src"), std::string::npos);
}

TEST(AppContext, UpdaterIsTheOnlyPluginWithSettings) {
  const config::AppContext ctx = config::build_app_context(config::AssetTable());
  ASSERT_EQ(ctx.plugin_settings.size(), 1u);
  const auto& u = ctx.plugin_settings.at("updater");
  std::vector<std::string> keys;
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  // Comparing the whole key list makes an added or dropped setting fail, which the value checks
  // below would not notice.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion", "windows"}));
  EXPECT_EQ(u["endpoints"], nlohmann::ordered_json::array({"https://127.0.0.1:47805/kalvora/stable/latest.json"}));
  EXPECT_EQ(u["pubkey"], std::string(config::build_settings().update_pubkey));
  EXPECT_EQ(u["requireSignedVersion"], true);
  EXPECT_EQ(u["windows"], (nlohmann::ordered_json{{"installMode", "quiet"}}));
}

TEST(DefaultIcon, IsDecodedFromTheCompiledInImage) {
  const config::AppContext ctx = config::build_app_context(config::AssetTable());
  ASSERT_TRUE(ctx.default_icon);
  EXPECT_EQ(ctx.default_icon->width, 32);
  EXPECT_EQ(ctx.default_icon->height, 32);
  ASSERT_EQ(ctx.default_icon->rgba.size(), 32u * 32u * 4u);
  int opaque = 0, clear = 0;
  // Alpha is the fourth byte of each pixel, so the loop visits 3, 7, 11 and so on through 4095,
  // one step for each of the 1024 pixels. Partly transparent pixels count in neither total.
  for (std::size_t i = 3; i < ctx.default_icon->rgba.size(); i += 4) {
    opaque += ctx.default_icon->rgba[i] == 255;
    clear += ctx.default_icon->rgba[i] == 0;
  }
  EXPECT_GT(opaque, 0);
  EXPECT_GT(clear, 0);  // the corners are transparent: alpha survived decoding
}

TEST(DefaultIcon, ABrokenImageGivesNoIcon) {
  // Only the first four bytes agree with the eight-byte PNG signature, so decoding has to fail on
  // content. The second call covers a length of zero.
  const std::uint8_t garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(config::decode_png_rgba(garbage, sizeof garbage));
  EXPECT_FALSE(config::decode_png_rgba(garbage, 0));
}

}  // namespace
