/*
 * Works on UTF-8 text one scalar at a time. utf8_lossy accepts raw bytes and gives valid UTF-8;
 * the trims and first_chars decode through scalar_at, which does not validate, so raw bytes belong
 * in utf8_lossy first. The views the trims return point into the caller's text and must not
 * outlive it.
 */
#include "shell/statistics/unicode_text.hpp"

#include <cstdint>

namespace tolvik::statistics {

namespace {

// Decodes one scalar at i of valid UTF-8; returns its length.
std::size_t scalar_at(std::string_view s, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  // The lead byte's high bits give the length: 110 means 2 bytes, 1110 means 3, otherwise 4. For
  // E3 80 80 the lead leaves 3, and two rounds of shifting in six bits give C0 and then 3000.
  std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t v = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (b(k) & 0x3F);
  *out = v;
  return len == 0 ? 1 : len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the scalar that ends at byte end (exclusive).
std::size_t scalar_start_before(std::string_view s, std::size_t end) {
  // end must be at least 1. Continuation bytes are stepped over, three at most, since a scalar has
  // no more than four bytes.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      // E0 followed by less than A0 would spell a scalar that fits in two bytes, and ED followed
      // by A0 or more a surrogate; UTF-8 allows neither.
      bool overlong = c == 0xE0 && c1 < 0xA0;
      bool surrogate = c == 0xED && c1 >= 0xA0;
      if (!overlong && !surrogate) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      bool overlong = c == 0xF0 && c1 < 0x90;
      bool too_big = c == 0xF4 && c1 >= 0x90;
      if (!overlong && !too_big) len = 4;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // A maximal invalid prefix counts as one replacement.
      std::size_t k = 1;
      // E2 82 41 gives one replacement for E2 82 and then the letter A; a stray continuation byte
      // is replaced alone.
      if (c >= 0xC2 && c <= 0xF4)
        while (k < 4 && cont(k)) ++k;
      i += k;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = scalar_start_before(text, text.size());
    char32_t c = 0;
    scalar_at(text, start, &c);
    if (!is_white_space(c)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_unicode_end(text);
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t len = scalar_at(text, 0, &c);
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    char32_t c = 0;
    // Moving by whole scalars keeps the cut off the middle of a character: the first two of "aéb"
    // are three bytes.
    i += scalar_at(text, i, &c);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tolvik::statistics
