/*
 * Picks the plural category of a whole number by comparing the locale code exactly and testing the
 * number and its last one or two digits. The locale branches return on their own, so what reaches
 * the end follows the English rule.
 */
#include "shell/i18n/plural.hpp"

namespace tolvik {

std::string_view plural_category_name(PluralCategory category) {
  switch (category) {
    case PluralCategory::Zero: return "zero";
    case PluralCategory::One: return "one";
    case PluralCategory::Two: return "two";
    case PluralCategory::Few: return "few";
    case PluralCategory::Many: return "many";
    case PluralCategory::Other: break;
  }
  return "other";
}

// CLDR cardinal rules restricted to whole numbers (i = n, v = 0, e = 0).
PluralCategory plural_category(std::string_view locale, std::uint64_t n) {
  using P = PluralCategory;
  const std::uint64_t mod10 = n % 10, mod100 = n % 100;
  if (locale == "ar") {
    if (n == 0) return P::Zero;
    if (n == 1) return P::One;
    if (n == 2) return P::Two;
    // Judged by the last two digits: 103 is Few, 111 is Many, and 100 to 102 fall through to
    // Other.
    if (mod100 >= 3 && mod100 <= 10) return P::Few;
    if (mod100 >= 11) return P::Many;
    return P::Other;
  }
  if (locale == "pl") {
    if (n == 1) return P::One;
    // The teens are the exception: 22 is Few but 12 is Many, as are 0, 5 and 21.
    if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) return P::Few;
    return P::Many;
  }
  if (locale == "uk") {
    // Unlike Polish, 21 and 101 are One here; 11 is Many.
    if (mod10 == 1 && mod100 != 11) return P::One;
    if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) return P::Few;
    return P::Many;
  }
  // French, Spanish, Italian and Portuguese: "many" for whole millions (1000000, 2000000, ...).
  const bool millions = n != 0 && n % 1000000 == 0;
  // 0 counts as One here, whereas Spanish and Italian below give it Other.
  if (locale == "fr" || locale == "pt-BR") {
    if (n <= 1) return P::One;
    return millions ? P::Many : P::Other;
  }
  if (locale == "es" || locale == "it") {
    if (n == 1) return P::One;
    return millions ? P::Many : P::Other;
  }
  if (locale == "hi") return n <= 1 ? P::One : P::Other;
  if (locale == "id" || locale == "ja" || locale == "ko" || locale == "th" || locale == "vi" || locale == "zh-Hans" ||
      locale == "zh-Hant") {
    return P::Other;
  }
  // en, en-XA, de, nl, sv, tr and anything unknown.
  return n == 1 ? P::One : P::Other;
}

}  // namespace tolvik
