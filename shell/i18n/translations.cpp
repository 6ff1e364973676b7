/*
 * Loads JSON text tables and answers lookups from them. Parsing flattens each file to one text per
 * key; TranslationTables holds the current and the English table and swaps both together with the
 * language code under an exclusive lock, while lookups share the lock and return copies. The free
 * functions at the end forward to one process-wide instance, which answers with the bare keys
 * until a language has been applied.
 */
#include "shell/i18n/translations.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/storage/file_ops.hpp"

namespace tolvik {

TranslationTable parse_translation_table(std::string_view json_bytes) {
  TranslationTable table;
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // gives the empty table.
  nlohmann::json doc = nlohmann::json::parse(strip_bom(json_bytes), nullptr, false);
  if (!doc.is_object()) return table;
  for (auto& [key, value] : doc.items()) {
    if (value.is_string()) {
      table[key] = TranslationEntry{value.get<std::string>()};
    } else if (value.is_object()) {
      auto other = value.find("other");
      // An object without a text under "other" leaves the key out, so a lookup moves on to the
      // English table or the key.
      if (other == value.end() || !other->is_string()) continue;
      table[key] = TranslationEntry{other->get<std::string>()};
    }
  }
  return table;
}

TranslationTable load_translations(const config::AssetTable& assets, std::string_view locale) {
  // The resolver answers a missing path with the page itself, which is not a JSON object and so
  // gives an empty table.
  auto asset = assets.resolve(fmt::format("i18n/{}.json", locale));
  if (!asset) return {};
  return parse_translation_table(asset->bytes);
}

std::string fill_placeholders(std::string_view text, const TranslationParams& params) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    auto close = text.find('}', open + 1);
    const std::pair<std::string, std::string>* hit = nullptr;
    if (close != std::string_view::npos) {
      std::string_view name = text.substr(open + 1, close - open - 1);
      for (const auto& param : params) {
        if (param.first == name) {
          hit = &param;
          break;
        }
      }
    }
    // On a miss only the brace is copied and the scan resumes right after it, so a placeholder
    // further in is still found: with name = "Al", "{x {name}" gives "{x Al". On a hit the scan
    // resumes behind the closing brace, so braces in the inserted value stay plain text.
    if (hit) {
      out.append(hit->second);
      i = close + 1;
    } else {
      out.push_back('{');
      i = open + 1;
    }
  }
  return out;
}

void TranslationTables::apply_language(const config::AssetTable& assets, const std::string& locale) {
  TranslationTable english = load_translations(assets, "en");
  // For "en" the current table stays empty and lookups are answered by the English one, which
  // saves a second copy.
  TranslationTable current = locale == "en" ? TranslationTable{} : load_translations(assets, locale);
  apply_tables(locale, std::move(current), std::move(english));
}

void TranslationTables::apply_tables(const std::string& locale, TranslationTable current, TranslationTable english) {
  {
    // Readers see either the old language with its tables or the new one, never a mix.
    std::unique_lock lock(lock_);
    language_ = locale;
    current_.swap(current);
    english_.swap(english);
  }
  // The old tables go when the parameters do, after the lock is released.
}

std::string TranslationTables::current_language() const {
  std::shared_lock lock(lock_);
  return language_;
}

std::string TranslationTables::translate(std::string_view key) const {
  // The maps are keyed by std::string, so the key is copied, and this is done before the lock is
  // taken.
  const std::string k(key);
  std::shared_lock lock(lock_);
  if (auto it = current_.find(k); it != current_.end()) return it->second.text;
  if (auto it = english_.find(k); it != english_.end()) return it->second.text;
  return k;
}

std::string TranslationTables::translate_with(std::string_view key, const TranslationParams& params) const {
  // translate returns a copy and has released the lock by now, so the filling does not hold up a
  // language change.
  return fill_placeholders(translate(key), params);
}

TranslationTables& translation_tables() {
  static auto* tables = new TranslationTables;  // lives until the process ends; threads may still translate
  return *tables;
}

void apply_language(const config::AssetTable& assets, const std::string& locale) {
  translation_tables().apply_language(assets, locale);
}
std::string current_language() { return translation_tables().current_language(); }
std::string translate(std::string_view key) { return translation_tables().translate(key); }
std::string translate_with(std::string_view key, const TranslationParams& params) {
  return translation_tables().translate_with(key, params);
}

}  // namespace tolvik
