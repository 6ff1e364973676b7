#pragma once
// Reading the translation tables for the checks: strict, so that a duplicated key (which a
// plain JSON parse would silently collapse) is reported instead of hidden.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace i18n_check {

inline const std::vector<std::string> kLocales = {"ar", "de", "en", "en-XA", "es", "fr",      "hi",
                                                  "id", "it", "ja", "ko",    "nl", "pl",      "pt-BR",
                                                  "sv", "th", "tr", "uk",    "vi", "zh-Hans", "zh-Hant"};

std::filesystem::path table_dir();
std::string read_file(const std::filesystem::path& path);

// Parses `text`, throwing std::runtime_error on malformed JSON or on a key that occurs twice
// in one object.
nlohmann::ordered_json parse_strict(const std::string& text);

// The table of `locale`, parsed strictly; throws when it cannot be read.
nlohmann::ordered_json load_table(const std::string& locale);

// The placeholder names of a text, in order of appearance, duplicates kept.
std::vector<std::string> placeholders(const std::string& text);

// The text with every placeholder removed.
std::string without_placeholders(const std::string& text);

}  // namespace i18n_check
