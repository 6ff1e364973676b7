// Supported UI languages and the mapping of any language tag (settings, system, page) onto one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

// In the order the settings list offers them.
inline constexpr std::array<std::string_view, 20> kSupportedLocales = {
    "en", "de", "fr",      "es",      "pt-BR", "it", "ja", "pl", "tr", "id",
    "nl", "ko", "zh-Hans", "zh-Hant", "vi",    "th", "ar", "hi", "uk", "sv"};
inline constexpr std::string_view kPseudoLocale = "en-XA";

// TOLVIK_PSEUDO_LOCALE is exactly "1"; read anew at every call.
bool pseudo_locale_enabled();

// The 20 locales, then "en-XA" while the pseudo-locale is on.
std::vector<std::string> supported_locales();

// A supported code for the tag, or none: "de_DE" -> "de", "zh_TW" -> "zh-Hant", "pt" -> "pt-BR",
// "in-ID" -> "id", "en-XA" only while the pseudo-locale is on.
std::optional<std::string> normalize_locale(std::string_view tag);

// The user's preferred UI languages from LANGUAGE (colon-separated), then the first set of
// LC_ALL, LC_MESSAGES, LANG; codeset (".UTF-8") and modifier ("@euro") stripped. The C and POSIX
// locales stand for English (and, as gettext does, make LANGUAGE count for nothing).
std::vector<std::string> system_languages();

// normalize_locale of the first tag that has one; "en" when none has.
std::string first_supported_language(const std::vector<std::string>& tags);

// The setting when it normalises, else the system's first supported language. Never empty.
std::string resolve_language(std::string_view setting);
// Same with the system's languages given (for tests and callers that already have them).
std::string resolve_language(std::string_view setting, const std::vector<std::string>& system);

// "" for exactly "en" or "en-XA"; else "/" + the code in lower case ("/pt-br").
std::string locale_url_prefix(std::string_view locale);

}  // namespace tolvik
