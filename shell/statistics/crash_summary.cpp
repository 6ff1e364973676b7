/*
 * Reduces the last entry of a crash or hang log to a few short properties. Entries are separated
 * by lines of "---"; the last one is cut out and split into lines, the first giving kind, place
 * and message, the second the action, and the "stack:" section the frames. The line views point
 * into the text they were cut from, so that text must outlive them. number_after stands apart and
 * reads a number out of any text.
 */
#include "shell/statistics/crash_summary.hpp"

#include <vector>

#include "platform/text.hpp"

namespace tolvik::statistics {

namespace {

// The first three limits cut a text each. The stack is limited by its number of frames only, so a
// long frame goes out whole.
constexpr std::size_t kWhereChars = 200;
constexpr std::size_t kMessageChars = 160;
constexpr std::size_t kActionChars = 60;
constexpr std::size_t kStackFrames = 32;

// Closing separators are dropped first so that they do not become part of the entry:
// "a\n---\nb\n---\n" gives "b\n". Text without a separator is one entry.
std::string_view last_entry_untrimmed(std::string_view text) {
  text = plat::trim_white_space_end(text);
  while (text.size() >= 3 && text.substr(text.size() - 3) == "---") text.remove_suffix(3);
  auto at = text.rfind("\n---\n");
  return at == std::string_view::npos ? text : text.substr(at + 5);
}

// Returns at least one line, an empty one for empty text, which is why callers may use front()
// unchecked.
std::vector<std::string_view> split_lines(std::string_view entry) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = entry.find('\n');
    std::string_view line = entry.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    entry.remove_prefix(nl + 1);
  }
  return lines;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Replaces what stands between quotes with an ellipsis and keeps the quotes. Only the quote
// character that opened a run closes it, so others inside are dropped with the rest: 'a "b"'
// becomes '…'. An unclosed quote drops everything after it, so "can't read" becomes "can'…".
std::string mask_quotes(std::string_view text) {
  std::string out;
  char open = 0;
  for (char c : text) {
    bool quote = c == '"' || c == '\'' || c == '`';
    if (open == 0) {
      out += c;
      if (quote) open = c;
    } else if (c == open) {
      out += "\xE2\x80\xA6";
      out += c;
      open = 0;
    }
  }
  if (open != 0) out += "\xE2\x80\xA6";
  return out;
}

// Frames start on the line after "stack:" and are joined with " | ". A line starting with
// "backtrace" or the frame limit ends them; blank lines are skipped and do not count. Without a
// "stack:" line the result is empty.
std::string stack_of(const std::vector<std::string_view>& lines) {
  std::string out;
  std::size_t taken = 0;
  bool in_stack = false;
  for (auto line : lines) {
    if (!in_stack) {
      in_stack = line.rfind("stack:", 0) == 0;
      continue;
    }
    std::string_view frame = plat::trim_white_space(line);
    if (frame.rfind("backtrace", 0) == 0) break;
    if (frame.empty()) continue;
    if (taken == kStackFrames) break;
    if (taken++ > 0) out += " | ";
    out += frame;
  }
  return out;
}

}  // namespace

std::string last_entry_first_line(std::string_view log_text) {
  auto lines = split_lines(last_entry_untrimmed(log_text));
  return std::string(lines.front());
}

nlohmann::json summarize_crash_entry(std::string_view log_text) {
  // Invalid bytes are replaced before anything is cut out, since the JSON library throws when it
  // serialises invalid UTF-8.
  std::string valid = plat::utf8_lossy(log_text, plat::InvalidUtf8::MaximalPart);
  auto lines = split_lines(plat::trim_white_space(last_entry_untrimmed(valid)));
  std::string_view l1 = lines.front();
  std::string_view l2 = lines.size() > 1 ? lines[1] : std::string_view();

  // The first match wins, so a line that fits several kinds takes the earliest in this list.
  const char* kind = contains(l1, " panic in thread ")   ? "panic"
                     : contains(l1, " unexpected exit ") ? "unexpected_exit"
                     : contains(l1, " hang: ")           ? "hang"
                                                         : "other";
  // The first ": " splits the line. "app v1.2 hang: no reply" gives the head "app v1.2 hang", from
  // it the place "1.2 hang", and the message "no reply". Without ": " the whole line is the head
  // and the message is empty.
  auto colon = l1.find(": ");
  std::string_view head = colon == std::string_view::npos ? l1 : l1.substr(0, colon);
  std::string_view message = colon == std::string_view::npos ? std::string_view() : l1.substr(colon + 2);
  auto v = head.find(" v");
  std::string_view where = v == std::string_view::npos ? head : head.substr(v + 2);

  nlohmann::json out = nlohmann::json::object();
  out["kind"] = kind;
  out["where"] = plat::first_chars(where, kWhereChars);
  // Masking comes before cutting, so long quoted text does not use up the message's length.
  out["message"] = plat::first_chars(mask_quotes(message), kMessageChars);
  out["action"] = plat::first_chars(l2, kActionChars);
  out["stack"] = stack_of(lines);
  return out;
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // With key "len:" the text "len: 42 ms" leaves "42 ms", and the word handed to the parser is
  // "42". The unsigned cast below keeps bytes above 127 in the word; as negative chars they would
  // end it early.
  std::string_view rest = plat::trim_white_space(text.substr(at + key.size()));
  std::size_t end = 0;
  while (end < rest.size() && static_cast<unsigned char>(rest[end]) > ' ') ++end;
  // A word ends at any white space; the ASCII test suffices since a digit word is ASCII.
  return plat::parse_unsigned_decimal(rest.substr(0, end));
}

}  // namespace tolvik::statistics
