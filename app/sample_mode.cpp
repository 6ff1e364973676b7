/*
 * Chooses the sample mode from an environment variable. The text is decoded as UTF-8, trimmed of
 * Unicode white space, lower-cased in ASCII and compared with a few words. An unset variable,
 * invalid UTF-8, blank text or an "off" word selects the real battery, while other unknown text
 * selects sample mode 0.
 */
#include "app/sample_mode.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace kalvora {
namespace {

// Decodes UTF-8 into code points; none when the text is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    // min is the smallest code point that needs this length; a lower result means an overlong
    // form, such as C0 80 for zero.
    char32_t cp, min;
    if (c < 0x80) {
      len = 1, cp = c, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      // Each further byte adds six bits: C2 A0 gives 2, then 2 * 64 + 32 = 0xA0.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

SampleMode parse_sample_mode(std::optional<std::string_view> value) {
  if (!value) return kRealBattery;
  auto points = decode_utf8(*value);
  if (!points) return kRealBattery;

  std::size_t begin = 0, end = points->size();
  while (begin < end && is_white_space((*points)[begin])) ++begin;
  while (end > begin && is_white_space((*points)[end - 1])) --end;
  // Only ASCII letters are lower-cased, so anything else can never match a word below.
  std::string word;
  for (std::size_t i = begin; i < end; ++i) {
    char32_t c = (*points)[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // The filler byte keeps a non-ASCII character in the word, so "off" followed by "é" does not
    // pass as "off".
    word.push_back(c < 0x80 ? static_cast<char>(c) : '\x80');
  }

  if (word.empty() || word == "0" || word == "off" || word == "false") return kRealBattery;
  if (word == "fair") return 1;
  if (word == "worn") return 2;
  if (word == "over") return 3;
  if (word == "2" || word == "two") return 4;
  // Reached by text such as "1" or "on".
  return 0;
}

SampleMode sample_mode_from_env() {
  const char* raw = std::getenv("TOLVIK_FAKE_BATTERY");
  return parse_sample_mode(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace kalvora
