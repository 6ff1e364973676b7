// The application's build-time configuration: identity, web-view security, plugin settings,
// default icon, command permissions and embedded assets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_table.hpp"
#include "config/command_allow_list.hpp"

namespace config {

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
  std::string csp;
  nlohmann::ordered_json plugin_settings;
  std::optional<Icon> default_icon;
  CommandAllowList allow_list;
  AssetTable assets;
};

// Builds the context; panics on a version that is not a semantic version.
AppContext build_app_context(AssetTable assets);

}  // namespace config
