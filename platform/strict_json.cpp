#include "platform/strict_json.hpp"

#include <set>
#include <vector>

namespace plat {
namespace {

// Deeper documents are refused: the writer and the destructor recurse, and none of our files
// nests more than a few levels.
constexpr int kMaxDepth = 256;

// Checked before parsing: the parser would build the whole nest of a hostile file (a few MiB
// of "[" make millions of values) before the callback could refuse it.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> parse_json_strict(std::string_view text, std::string* error) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The parser would skip it quietly; a mark left after the caller's strip is a second one.
    if (error) *error = "parse error: unexpected byte-order mark";
    return std::nullopt;
  }
  if (nested_too_deeply(text)) {
    if (error) *error = "nested too deeply";
    return std::nullopt;
  }
  std::vector<std::set<std::string>> keys;
  std::string fault;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (!fault.empty()) return true;
    if (depth > kMaxDepth) {
      fault = "nested too deeply";
      return true;
    }
    switch (event) {
      case E::object_start:
        keys.emplace_back();
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          fault = "duplicate key \"" + parsed.get<std::string>() + "\"";
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), check, true, false);
    if (!fault.empty()) {
      if (error) *error = fault;
      return std::nullopt;
    }
    return value;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = fault.empty() ? e.what() : fault;
    return std::nullopt;
  }
}

}  // namespace plat
