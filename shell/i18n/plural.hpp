// CLDR cardinal plural categories of the supported locales, for whole numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvik {

enum class PluralCategory { Zero, One, Two, Few, Many, Other };

// "zero", "one", "two", "few", "many", "other".
std::string_view plural_category_name(PluralCategory category);

// The category of the count n in the locale (a code of kSupportedLocales or "en-XA", which
// follows English). An unknown locale gets the English rule.
PluralCategory plural_category(std::string_view locale, std::uint64_t n);

}  // namespace tolvik
