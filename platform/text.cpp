#include "platform/text.hpp"

#include <array>

namespace plat {

namespace {

// Length in bytes of a white-space character at the start of s, 0 when there is none.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 20> kSpaces = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (s.substr(0, sp.size()) == sp) return sp.size();
  return 0;
}

std::size_t space_at_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto tail = s.substr(s.size() - len);
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (auto n = space_at_start(text)) text.remove_prefix(n);
  while (auto n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace plat
