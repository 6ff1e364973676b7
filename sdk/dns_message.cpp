/*
 * Writes a DNS TXT query, reads the TXT strings out of a reply and decides from them whether a
 * switch is on. The parser walks header, questions and answers with one running offset and checks
 * it against the buffer before reading on. Callers must keep nullopt, no usable answer, apart from
 * an empty list, an answer without texts.
 */
#include "sdk/dns_message.hpp"

#include "platform/text.hpp"

namespace sdk {

namespace {

// The caller must have checked that at + 1 lies inside the buffer.
std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Moves past one name; false when it runs past the end.
bool skip_name(std::string_view b, std::size_t& at) {
  for (;;) {
    if (at >= b.size()) return false;
    auto len = static_cast<unsigned char>(b[at]);
    if (len == 0) {
      at += 1;
      return true;
    }
    // The two top bits mark a compression pointer. It takes two bytes and ends the name, and it
    // needn't be followed because only the position after it matters.
    if (len >= 0xC0) {
      if (at + 2 > b.size()) return false;
      at += 2;
      return true;
    }
    // A length leading past the end is caught by the size test of the next round.
    at += 1 + len;
  }
}

}  // namespace

std::string build_txt_query(std::uint16_t id, std::string_view name) {
  std::string q;
  put16(q, id);
  // Only the recursion-desired bit is set; the four counts that follow announce one question and
  // no other records.
  put16(q, 0x0100);
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    // A label's length must fit in six bits, so longer ones are cut to 63. "b.example" is written
    // as 1, "b", 7, "example", then the closing 0.
    auto label = name.substr(start, std::min<std::size_t>(dot - start, 63));
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    start = dot + 1;
  }
  q.push_back('\0');
  put16(q, 16);
  put16(q, 1);
  return q;
}

std::optional<std::vector<std::string>> parse_dns_txt_reply(std::string_view b) {
  // The header is 12 bytes, and the top bit of byte 2 is set only in replies.
  if (b.size() < 12 || (static_cast<unsigned char>(b[2]) & 0x80) == 0) return std::nullopt;
  const int rcode = static_cast<unsigned char>(b[3]) & 0x0F;
  if (rcode == 3) return std::vector<std::string>{};
  if (rcode != 0) return std::nullopt;
  const std::uint16_t questions = be16(b, 4), answers = be16(b, 6);
  std::size_t at = 12;
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!skip_name(b, at) || at + 4 > b.size()) return std::nullopt;
    at += 4;
  }
  std::vector<std::string> texts;
  for (std::uint16_t i = 0; i < answers; ++i) {
    if (!skip_name(b, at) || at + 10 > b.size()) return std::nullopt;
    const std::uint16_t type = be16(b, at);
    const std::uint16_t rdlength = be16(b, at + 8);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes; at now points to the record's
    // data.
    at += 10;
    if (at + rdlength > b.size()) return std::nullopt;
    if (type == 16) {
      std::string joined;
      std::size_t p = at;
      while (p < at + rdlength) {
        auto len = static_cast<unsigned char>(b[p]);
        // One string running past its record voids the whole reply.
        if (p + 1 + len > at + rdlength) return std::nullopt;
        joined.append(b.substr(p + 1, len));
        p += 1 + len;
      }
      texts.push_back(plat::utf8_lossy(joined, plat::InvalidUtf8::EachByte));
    }
    at += rdlength;
  }
  return texts;
}

bool switch_texts_on(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto t = plat::trim_white_space(text);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    t = plat::trim_white_space(t);
    if (t == "y" || t == "Y") return true;
  }
  return false;
}

}  // namespace sdk
