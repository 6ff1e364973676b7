#pragma once
// Builds the "en-XA" pseudo-locale from the English table: accented letters, placeholders
// untouched, padding for the extra length of real translations, and brackets that show
// where a text was cut or glued together.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pseudo_locale {

// One text, e.g. "Open {app}" -> "[Óþéñ {app} ~·]". The input must be valid UTF-8.
std::string pseudo_text(std::string_view english);

// Number of padding characters for a text with `chars` characters outside its placeholders:
// 0.35 x chars, rounded half up.
std::size_t padding_length(std::size_t chars);

// Every text of the table, and every form of each plural object, key order kept.
// Throws std::runtime_error for a value that is neither a text nor an object of texts.
nlohmann::ordered_json pseudo_table(const nlohmann::ordered_json& english);

// The file text: the compact one-line JSON of pseudo_table, ending in a line feed.
// Throws std::runtime_error when `english_json` is not a JSON object.
std::string generate_file(std::string_view english_json);

}  // namespace pseudo_locale
