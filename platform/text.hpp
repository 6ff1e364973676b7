// Small text helpers shared by the sharing subsystem and its SDK client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Without white space at both ends (ASCII white space and the Unicode spaces U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// The first n characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// ASCII capitals turned into small letters; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace plat
