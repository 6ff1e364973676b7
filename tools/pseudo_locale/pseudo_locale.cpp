/*
 * Turns the English JSON table into its pseudo-locale counterpart. generate_file parses the text
 * and hands it to pseudo_table, which walks the entries and passes each string, or each form of a
 * plural object, to pseudo_text. That function copies placeholders unchanged, swaps letters for
 * accented look-alikes, and adds padding sized by the characters it counted. Nothing is kept
 * between calls, and bad input surfaces as an exception, so the caller gets either a complete
 * table or none.
 */
#include "tools/pseudo_locale/pseudo_locale.hpp"

#include <stdexcept>

namespace pseudo_locale {
namespace {

// J, X, Z and j never occur in the English texts; they get look-alikes all the same so a
// new text with them is still visibly pseudo-translated.
const char* accented(char c) {
  switch (c) {
    case 'A': return "Á";
    case 'B': return "Ɓ";
    case 'C': return "Ç";
    case 'D': return "Đ";
    case 'E': return "É";
    case 'G': return "Ĝ";
    case 'H': return "Ĥ";
    case 'I': return "Í";
    case 'J': return "Ĵ";
    case 'K': return "Ķ";
    case 'L': return "Ļ";
    case 'N': return "Ñ";
    case 'O': return "Ó";
    case 'P': return "Þ";
    case 'R': return "Ŕ";
    case 'S': return "Š";
    case 'T': return "Ţ";
    case 'U': return "Ú";
    case 'W': return "Ŵ";
    case 'X': return "Ẋ";
    case 'Y': return "Ý";
    case 'Z': return "Ž";
    case 'a': return "á";
    case 'b': return "ƀ";
    case 'c': return "ç";
    case 'd': return "đ";
    case 'e': return "é";
    case 'f': return "ƒ";
    case 'g': return "ĝ";
    case 'h': return "ĥ";
    case 'i': return "í";
    case 'j': return "ĵ";
    case 'k': return "ķ";
    case 'l': return "ļ";
    case 'm': return "ɱ";
    case 'n': return "ñ";
    case 'o': return "ó";
    case 'p': return "þ";
    case 'r': return "ŕ";
    case 's': return "š";
    case 't': return "ţ";
    case 'u': return "ú";
    case 'w': return "ŵ";
    case 'y': return "ý";
    case 'z': return "ž";
    // Digits, punctuation and the letters without an entry (F, M, Q, V, q, v and x) give null,
    // which tells pseudo_text to copy the character as it is.
    default: return nullptr;
  }
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the placeholder "{name}" starting at `pos`, or 0 when there is none there.
std::size_t placeholder_at(std::string_view s, std::size_t pos) {
  // Reads s[pos] unchecked, so `pos` must lie inside the text. The loop in pseudo_text ensures
  // that.
  if (s[pos] != '{') return 0;
  std::size_t end = pos + 1;
  while (end < s.size() && is_name_char(s[end])) ++end;
  // An empty "{}", a missing closing brace or another character inside, as in "{a b}", is no
  // placeholder. The brace is then handled and counted like ordinary text.
  if (end == pos + 1 || end >= s.size() || s[end] != '}') return 0;
  return end - pos + 1;
}

// The high bits of the first byte give the length of the sequence. A continuation byte (0x80 to
// 0xBF) fits none of the patterns and throws, so a sequence can't start in the middle of a
// character.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  throw std::runtime_error("text is not valid UTF-8");
}

}  // namespace

// Adding 50 before the division rounds half up: 5 characters give (175 + 50) / 100 = 2, and 0
// characters give 0.
std::size_t padding_length(std::size_t chars) {
  // Integer arithmetic: 0.35 has no exact binary form, and 10 characters must give 4, not 3.
  return (chars * 35 + 50) / 100;
}

std::string pseudo_text(std::string_view english) {
  std::string body;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < english.size()) {
    // Placeholders are tested first, or their names would be accented and no longer match at run
    // time. They also skip the count, so "Open {app}" counts 5 characters and gets 2 of padding.
    if (std::size_t len = placeholder_at(english, pos)) {
      body.append(english.substr(pos, len));
      pos += len;
      continue;
    }
    std::size_t len = utf8_sequence_length(static_cast<unsigned char>(english[pos]));
    // Catches a sequence cut off by the end of the text. Without it, pos would run past the end.
    if (pos + len > english.size()) throw std::runtime_error("text is not valid UTF-8");
    // Only one-byte characters are looked up. Longer sequences are copied whole, so a character
    // that is already accented or not Latin stays intact.
    if (const char* repl = len == 1 ? accented(english[pos]) : nullptr) {
      body.append(repl);
    } else {
      body.append(english.substr(pos, len));
    }
    pos += len;
    ++chars;
  }
  std::string out = "[";
  out += body;
  out += ' ';
  std::size_t n = padding_length(chars);
  // The padding alternates between two marks, and "·" takes two bytes in UTF-8, so n counts
  // characters and not bytes.
  for (std::size_t i = 0; i < n; ++i) out += (i % 2 == 0) ? "~" : "·";
  out += ']';
  return out;
}

nlohmann::ordered_json pseudo_table(const nlohmann::ordered_json& english) {
  if (!english.is_object()) throw std::runtime_error("the English table is not a JSON object");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : english.items()) {
    if (value.is_string()) {
      out[key] = pseudo_text(value.get<std::string>());
    } else if (value.is_object()) {
      nlohmann::ordered_json forms = nlohmann::ordered_json::object();
      for (const auto& [category, form] : value.items()) {
        // Plural objects are one level deep: a number or a further object among the forms is an
        // error, reported with its key and category so that the entry can be found.
        if (!form.is_string()) {
          throw std::runtime_error("plural form " + key + "." + category + " is not a text");
        }
        forms[category] = pseudo_text(form.get<std::string>());
      }
      out[key] = std::move(forms);
    } else {
      throw std::runtime_error("value of " + key + " is neither a text nor a plural object");
    }
  }
  return out;
}

std::string generate_file(std::string_view english_json) {
  nlohmann::ordered_json english;
  try {
    english = nlohmann::ordered_json::parse(english_json);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error(std::string("the English table is not valid JSON: ") + e.what());
  }
  // dump() without arguments gives one compact line and leaves the accented letters as UTF-8
  // instead of escaping them.
  return pseudo_table(english).dump() + "\n";
}

}  // namespace pseudo_locale
