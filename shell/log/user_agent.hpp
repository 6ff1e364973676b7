// The user agent of the shell's own HTTP clients.
#pragma once

#include <string>
#include <string_view>

namespace tolvik {

inline constexpr std::string_view kUserAgent = "tolvik-windows/0.3.5";

// For clients that take a settings record with a user_agent field.
template <typename Settings>
Settings apply_user_agent(Settings settings) {
  settings.user_agent = std::string(kUserAgent);
  return settings;
}

}  // namespace tolvik
