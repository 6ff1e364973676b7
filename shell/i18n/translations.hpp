// The native translation lookup over the same tables the page uses ("i18n/<code>.json" in the
// asset table): current language, then English, then the key itself.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/asset_table.hpp"

namespace tolvik {

// One key's text: the file's text, or the "other" text of a plural object (the native side
// shows no counted texts).
struct TranslationEntry {
  std::string text;
};

using TranslationTable = std::unordered_map<std::string, TranslationEntry>;

using TranslationParams = std::vector<std::pair<std::string, std::string>>;

// Parses a table file; an empty table when the bytes are not a JSON object. Keeps texts and the
// "other" text of plural objects; skips every other value.
TranslationTable parse_translation_table(std::string_view json_bytes);

// The table of the locale from the asset "i18n/<locale>.json" through the asset resolver; empty
// when the asset is missing or not a JSON object.
TranslationTable load_translations(const config::AssetTable& assets, std::string_view locale);

// Fills "{name}" placeholders in one left-to-right pass: unknown names and stray braces stay,
// inserted values are never scanned again; the first pair of a name wins.
std::string fill_placeholders(std::string_view text, const TranslationParams& params);

// The current language and its tables behind a reader-writer lock. Loading happens outside the
// lock; the swap of all three fields is one write.
class TranslationTables {
 public:
  // Loads English and (unless locale is exactly "en") the locale's table, then swaps them in.
  // The code is kept unchanged.
  void apply_language(const config::AssetTable& assets, const std::string& locale);
  // Same with tables already loaded (tests, and callers that parse elsewhere).
  void apply_tables(const std::string& locale, TranslationTable current, TranslationTable english);

  // "en" before any apply.
  std::string current_language() const;
  // Current table, English table, then the key itself.
  std::string translate(std::string_view key) const;
  std::string translate_with(std::string_view key, const TranslationParams& params) const;

 private:
  mutable std::shared_mutex lock_;
  std::string language_ = "en";
  TranslationTable current_;
  TranslationTable english_;
};

// The process-wide tables every native text comes from.
TranslationTables& translation_tables();

// Shorthands over translation_tables().
void apply_language(const config::AssetTable& assets, const std::string& locale);
std::string current_language();
std::string translate(std::string_view key);
std::string translate_with(std::string_view key, const TranslationParams& params);

}  // namespace tolvik
