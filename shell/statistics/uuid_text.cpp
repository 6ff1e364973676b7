/*
 * Generates random version-4 identifiers and decides whether a text is spelled as a UUID. The
 * check strips braces or the "urn:uuid:" prefix and hands the remaining 36 characters to one
 * shared test. It judges length, hyphens and digits only, so a UUID of another version passes too.
 */
#include "shell/statistics/uuid_text.hpp"

#include <array>
#include <cstdint>

#include "platform/random.hpp"

namespace tolvik::statistics {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Only s is folded to lower case, so prefix has to be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  plat::random_bytes(b.data(), b.size());
  // The high half becomes the version digit 4: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant: 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0F];
  }
  return out;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return all_hex(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (starts_with_ci(s, "urn:uuid:")) return hyphenated(s.substr(9));
  return hyphenated(s);
}

}  // namespace tolvik::statistics
