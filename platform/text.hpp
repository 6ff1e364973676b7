// Text helpers shared by every layer: trimming, strict decimal numbers, and counting or cutting
// UTF-8 text by characters (Unicode scalar values) or by UTF-16 units, never inside a sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The C locale's white space (space, \t, \n, \v, \f, \r) removed at both ends.
std::string_view trim_space(std::string_view text);
// Without white space at both ends (ASCII white space and the Unicode spaces U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view text);
// The same at the end only.
std::string_view trim_white_space_end(std::string_view text);
bool is_blank(std::string_view text);

// ASCII capitals turned into small letters; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Decimal digits with an optional leading '+', nothing else (no space, no second sign); none
// when the value does not fit.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// The same with an optional leading '+' or '-'.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The first n characters of a UTF-8 text; an invalid byte counts as one character.
std::string first_chars(std::string_view text, std::size_t n);

// How utf8_lossy replaces what is not well-formed UTF-8 with U+FFFD.
enum class InvalidUtf8 {
  // One for every byte that is not part of a well-formed sequence.
  EachByte,
  // One for every maximal part of a sequence: a lead byte with those of its continuation bytes that
  // could still belong to a well-formed sequence, as the Unicode standard recommends.
  MaximalPart,
};

// The bytes as UTF-8 text, with U+FFFD where they are not well-formed (overlong forms, surrogates
// and values above U+10FFFF included).
std::string utf8_lossy(std::string_view bytes, InvalidUtf8 rule);

// UTF-16 units of a UTF-8 text: two for a code point above U+FFFF, one for any other, and one
// for every byte that is not part of a well-formed sequence (it becomes U+FFFD).
std::size_t utf16_units(std::string_view text);
// The longest start of the text that fits max_units UTF-16 units, invalid bytes replaced by
// U+FFFD; a surrogate pair is never split.
std::string cut_utf16(std::string_view text, std::size_t max_units);

}  // namespace plat
