// Standard base64 (with padding), as minisign files and their settings use it.
#pragma once

#include <string>
#include <string_view>

namespace plat {

std::string base64_encode(std::string_view bytes);

}  // namespace plat
