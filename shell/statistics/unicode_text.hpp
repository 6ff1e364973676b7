// Text helpers of usage statistics: cuts and trims that count Unicode scalar values, since
// every length the statistics give is in characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvik::statistics {

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Unicode white space (White_Space property) removed at both ends, or at the end only.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
// The first n characters of valid UTF-8 text (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace tolvik::statistics
