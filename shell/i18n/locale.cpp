/*
 * Maps language tags from the setting or the environment onto the supported codes. Environment
 * values pass a UTF-8 check and lose their codeset and modifier, and each candidate then goes
 * through normalize_locale, which tries an exact match before falling back to the primary subtag.
 * The resolve functions try the setting first, then the system list in order, and end at "en".
 * Nothing is cached here, so a changed environment counts at the next call.
 */
#include "shell/i18n/locale.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/text.hpp"

namespace tolvik {
namespace {

// Works on ASCII only and ignores the C library's locale; the bytes of multi-byte UTF-8 characters
// pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The length follows from the lead byte. 0 marks bytes that cannot lead: continuation bytes,
    // 0xC0 and 0xC1 (overlong forms only) and 0xF5 upwards (beyond U+10FFFF).
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: for C3 A9, len is 2, the mask 0x1F leaves
    // 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses what the lead byte alone does not show: overlong forms (E0 80 80), surrogates (ED A0
    // 80 is U+D800) and values above U+10FFFF.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// "de_DE.UTF-8@euro" -> "de_DE".
std::string strip_codeset(std::string_view tag) {
  auto end = tag.find_first_of(".@");
  return std::string(tag.substr(0, end));
}

bool is_c_locale(std::string_view value) {
  std::string base = strip_codeset(value);
  return base == "C" || base == "POSIX";
}

}  // namespace

bool pseudo_locale_enabled() {
  auto value = env_text("TOLVIK_PSEUDO_LOCALE");
  return value && *value == "1";
}

std::vector<std::string> supported_locales() {
  std::vector<std::string> out(kSupportedLocales.begin(), kSupportedLocales.end());
  if (pseudo_locale_enabled()) out.emplace_back(kPseudoLocale);
  return out;
}

std::optional<std::string> normalize_locale(std::string_view raw) {
  std::string tag(plat::trim_white_space(raw));
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  if (tag.empty()) return std::nullopt;
  // Must come before the primary subtag fallback, which would turn "en-XA" into "en" while the
  // pseudo-locale is off.
  if (equals_ignore_case(tag, kPseudoLocale)) {
    if (pseudo_locale_enabled()) return std::string(kPseudoLocale);
    return std::nullopt;
  }
  for (auto code : kSupportedLocales) {
    if (equals_ignore_case(tag, code)) return std::string(code);
  }
  // Lower-cased before the split: the parts are views into tag, so tag must not change from here
  // on.
  for (char& c : tag) c = ascii_lower(c);
  std::vector<std::string_view> parts;
  std::string_view rest = tag;
  for (;;) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  const std::string_view primary = parts.front();
  // A script or region after the first subtag decides: "zh-HK" gives "zh-Hant", while plain "zh"
  // and "zh-SG" give "zh-Hans".
  if (primary == "zh") {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "hant" || parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo") return std::string("zh-Hant");
    }
    return std::string("zh-Hans");
  }
  // "pt" and "in" are not table codes, so the loop below would miss them; "pt-PT" also ends at
  // "pt-BR".
  if (primary == "pt") return std::string("pt-BR");
  if (primary == "in") return std::string("id");
  // Drops the region or script: "fr-CA" has the primary subtag "fr" and gives "fr".
  for (auto code : kSupportedLocales) {
    if (equals_ignore_case(primary, code)) return std::string(code);
  }
  return std::nullopt;
}

std::vector<std::string> system_languages() {
  std::optional<std::string> effective;
  // The first non-empty value wins; an empty or invalid UTF-8 value counts as unset and the next
  // name is tried.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env_text(name);
    if (value && !value->empty()) {
      effective = value;
      break;
    }
  }
  std::vector<std::string> out;
  if (effective && is_c_locale(*effective)) {
    out.emplace_back("en");
    return out;
  }
  // Empty entries are dropped and duplicates stay: LANGUAGE "sv::de_AT" with LANG "en_US.UTF-8"
  // gives "sv", "de_AT", "en_US".
  if (auto language = env_text("LANGUAGE")) {
    std::string_view rest = *language;
    for (;;) {
      auto colon = rest.find(':');
      std::string entry = strip_codeset(rest.substr(0, colon));
      if (!entry.empty()) out.push_back(std::move(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (effective) {
    std::string entry = strip_codeset(*effective);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::string first_supported_language(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (auto code = normalize_locale(tag)) return *code;
  }
  return "en";
}

std::string resolve_language(std::string_view setting, const std::vector<std::string>& system) {
  if (!setting.empty()) {
    if (auto code = normalize_locale(setting)) return *code;
  }
  return first_supported_language(system);
}

// The environment is read only when the setting is empty or maps to no supported code.
std::string resolve_language(std::string_view setting) {
  if (!setting.empty()) {
    if (auto code = normalize_locale(setting)) return *code;
  }
  return first_supported_language(system_languages());
}

std::string locale_url_prefix(std::string_view locale) {
  // The comparison is exact, so "EN" would give "/en"; pass a code as normalize_locale returns it.
  if (locale == "en" || locale == kPseudoLocale) return "";
  std::string out = "/";
  for (char c : locale) out.push_back(ascii_lower(c));
  return out;
}

}  // namespace tolvik
