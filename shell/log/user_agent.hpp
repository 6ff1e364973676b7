// The user agent of the shell's own HTTP clients.
#pragma once

#include <string>

#include "config/build_settings.hpp"

namespace tolvik {

// "tolvik-windows/" and the shell's own version.
inline std::string user_agent() { return "tolvik-windows/" + std::string(config::build_settings().shell_version); }

// For clients that take a settings record with a user_agent field.
template <typename Settings>
Settings apply_user_agent(Settings settings) {
  settings.user_agent = user_agent();
  return settings;
}

}  // namespace tolvik
