// The application's build-time configuration: identity, web-view security, plugin settings,
// default icon, command permissions and embedded assets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_table.hpp"
#include "config/command_allow_list.hpp"
#include "platform/semver.hpp"

namespace config {

// RGBA pixels, 8 bits per channel, rows top to bottom.
struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
  std::string package_word;
  plat::SemVer package_version;
  // The configured policy; the asset scheme adds script-src with the script hashes.
  std::string csp;
  bool global_bridge = true;      // the page bridge is injected as a global object
  bool freeze_prototype = false;  // page prototypes are not frozen
  nlohmann::ordered_json plugin_settings;
  // None leaves the windows without an icon and the tray icon without an image.
  std::optional<Icon> default_icon;
  CommandAllowList allow_list;
  AssetTable assets;
};

// Builds the context; panics on a version that is not a semantic version.
AppContext build_app_context(AssetTable assets);

// The compiled-in icon; none when it cannot be decoded.
std::optional<Icon> default_window_icon();
// Decodes a PNG into RGBA pixels (an image without alpha comes out opaque); none on failure.
std::optional<Icon> decode_png_rgba(const std::uint8_t* data, std::size_t size);

}  // namespace config
