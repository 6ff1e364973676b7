// Cutting texts by characters (Unicode scalar values), never inside a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// The first n characters of a UTF-8 text; an invalid byte counts as one character.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace plat
