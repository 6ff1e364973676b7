/*
 * Steps through the text one character at a time, taking each length from the lead byte.
 */
#include "platform/text_cut.hpp"

namespace plat {

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // Stops at the first non-continuation byte, so a truncated sequence counts as one character.
    std::size_t next = pos + 1;
    while (next < pos + len && next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace plat
