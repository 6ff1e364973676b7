/*
 * Turns a locale code into a parsed table: the path is built under the source folder, the file is
 * read whole as bytes, and the parse keeps the file's key order while refusing repeated keys. The
 * two placeholder helpers share one pattern, so what one lists is exactly what the other strips.
 */
#include "table_loading.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace i18n_check {
namespace {
const std::regex kPlaceholder(R"(\{([A-Za-z0-9_]+)\})");
}

std::filesystem::path table_dir() { return std::filesystem::path(KV_SOURCE_DIR) / "ui" / "i18n"; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::ordered_json parse_strict(const std::string& text) {
  // One set of keys for each object still open, innermost last. A key may therefore recur in
  // sibling objects: {"a":{"one":"x"},"b":{"one":"y"}} passes.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto callback = [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == E::key && !open_objects.empty()) {
      const auto key = parsed.get<std::string>();
      // Only the first repeat is kept, and it is thrown after the parse, so malformed JSON further
      // on is reported in its place.
      if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(text, callback);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error(std::string("not valid JSON: ") + e.what());
  }
  if (!duplicate.empty()) throw std::runtime_error("duplicate key " + duplicate);
  return value;
}

nlohmann::ordered_json load_table(const std::string& locale) {
  return parse_strict(read_file(table_dir() / (locale + ".json")));
}

std::vector<std::string> placeholders(const std::string& text) {
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

std::string without_placeholders(const std::string& text) { return std::regex_replace(text, kPlaceholder, ""); }

}  // namespace i18n_check
