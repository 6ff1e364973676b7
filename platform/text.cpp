/*
 * Trims white space, parses decimal numbers strictly, and measures, cuts or repairs UTF-8 that may
 * be damaged. Two checks carry the UTF-8 work: sequence_at goes by bit patterns and serves the
 * UTF-16 functions, while well_formed_at applies exact byte ranges and serves utf8_lossy. Broken
 * input is never an error there; it is stepped over or replaced. The trimming functions return
 * views into the caller's text, which must outlive them, whereas the functions returning strings
 * make copies.
 */
#include "platform/text.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace plat {
namespace {

// Length of the well-formed sequence the lead byte at i starts, or 0 for an invalid byte.
std::size_t sequence_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xE2 >> 4 is 0xE, so 3. A continuation byte matches
  // no pattern and gives 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // in bounds.
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Length in bytes of a white-space character at the start of s, 0 when there is none.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Entries are two or three bytes long; space_at_end relies on no space being longer than 3.
  static constexpr std::array<std::string_view, 19> kSpaces = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (s.substr(0, sp.size()) == sp) return sp.size();
  return 0;
}

std::size_t space_at_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto tail = s.substr(s.size() - len);
    // The tail must be one space from end to end. For "a b" the tail " b" starts with a space of
    // length 1, not 2, so nothing is trimmed.
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}

// Well-formed UTF-8 at i: the sequence's length, or 0 with part set to the length of its maximal
// part (at least 1), the lead byte and the continuation bytes in range that follow it.
std::size_t well_formed_at(std::string_view s, std::size_t i, std::size_t& part) {
  const auto c = static_cast<unsigned char>(s[i]);
  part = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Bounds for the second byte only; later ones use 0x80 to 0xBF. The narrower bounds below shut
  // out overlong forms (0xE0, 0xF0), surrogates (0xED) and values above U+10FFFF (0xF4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  if (len == 0) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto x = static_cast<unsigned char>(s[i + k]);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
    // Counts the bytes accepted so far. For 0xE2 0x82 at the end of the text, part is 2 when the
    // next round returns 0; for 0xF0 0x80 it stays 1, as 0x80 is below 0x90.
    part = k + 1;
  }
  return len;
}

// Length of the longest start that is well-formed UTF-8, with runs of ASCII taken 32 bytes at a
// time: most texts are valid and are then copied as they are.
std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0, part = 0;
  while (i < s.size()) {
    if (i + 32 <= s.size()) {
      std::uint64_t w[4];
      // Copied because the text need not be aligned for 64-bit reads. The mask tests the top bit
      // of all 32 bytes at once, whatever the byte order; a block with any bit set is taken one
      // character at a time.
      std::memcpy(w, s.data() + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        continue;
      }
    }
    const std::size_t len = well_formed_at(s, i, part);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

}  // namespace

// Strips ASCII white space only; trim_white_space also knows the multi-byte spaces.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kSpace) - b + 1);
}

std::string_view trim_white_space(std::string_view text) {
  while (auto n = space_at_start(text)) text.remove_prefix(n);
  while (auto n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (auto n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Changes A to Z only, whatever the locale, so the bytes of multi-byte characters pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Insists on digits after at most one "+", so "++5" and "-0" are refused.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Overflow arrives through ec: 18446744073709551616, one above the maximum, gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  // from_chars takes "-" but not "+", and "+-5" must stay invalid.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Comparing end refuses trailing text such as "5x", where from_chars itself succeeds after the
  // 5.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    auto lead = static_cast<unsigned char>(text[pos]);
    // An invalid lead byte counts as one character of length 1, so the loop always moves on.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // Takes only the continuation bytes that are really there, so a broken sequence counts as one
    // character and does not swallow the text after it.
    std::size_t next = pos + 1;
    while (next < pos + len && next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::string utf8_lossy(std::string_view bytes, InvalidUtf8 rule) {
  const std::size_t valid = valid_prefix(bytes);
  std::string out(bytes.substr(0, valid));
  if (valid == bytes.size()) return out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = valid, part = 0; i < bytes.size();) {
    if (const std::size_t len = well_formed_at(bytes, i, part)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // For 0xE2 0x82 followed by "x", MaximalPart skips both bytes and writes one replacement
      // character. Otherwise the step is 1 and 0x82 fails again by itself, giving two.
      i += rule == InvalidUtf8::MaximalPart ? part : 1;
    }
  }
  return out;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_at(text, i);
    // Four-byte sequences need a surrogate pair, hence 2 units. An invalid byte counts 1, the size
    // of the replacement character cut_utf16 writes for it.
    units += len == 4 ? 2 : 1;
    i += len == 0 ? 1 : len;
  }
  return units;
}

std::string cut_utf16(std::string_view text, std::size_t max_units) {
  std::string out;
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_at(text, i);
    std::size_t cp_units = len == 4 ? 2 : 1;
    // Stops before a character that does not fit whole, so a pair is never split: a limit of 2 on
    // "a" plus a four-byte character keeps only "a".
    if (units + cp_units > max_units) break;
    units += cp_units;
    if (len != 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

}  // namespace plat
