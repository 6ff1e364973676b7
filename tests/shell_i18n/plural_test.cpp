/*
 * Checks which plural category each locale picks for a whole number. The helper turns a fixed list
 * of counts into one string of two-letter codes, so a locale's rule is compared in a single step,
 * and locales with the same rule share a row.
 */
#include "shell/i18n/plural.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tolvik;

namespace {

// The category names of counts 0..29, then of 101, 111, 1000000.
std::string categories(std::string_view locale) {
  std::string out;
  std::vector<std::uint64_t> counts;
  for (std::uint64_t n = 0; n < 30; ++n) counts.push_back(n);
  // These counts tell rules on the last two digits from rules on the last one, and 1000000 reaches
  // the separate form some languages have for millions.
  for (std::uint64_t n : {101, 102, 111, 112, 122, 1000000}) counts.push_back(n);
  for (auto n : counts) {
    // Two letters are enough to tell the six names apart. The space also follows the last code, so
    // expected strings end in one.
    out += std::string(plural_category_name(plural_category(locale, n)).substr(0, 2));
    out += ' ';
  }
  return out;
}

}  // namespace

TEST(PluralCategory, CardinalRulesOfEachLocale) {
  // Two letters per count: ze, on, tw, fe, ma, ot.
  struct Case {
    std::vector<const char*> locales;
    const char* expected;
  };
  // Each string has 36 codes, and position n is count n up to 29. Polish and Ukrainian differ at
  // 21 and 101, which are many in Polish but one in Ukrainian; 22 is few in both, and 112 is many
  // despite its final 2. French and Hindi count 0 as one, but only French has many for a million.
  // A locale without a rule of its own, here "unknown", behaves like English.
  const Case cases[] = {
      {{"ar"},
       "ze on tw fe fe fe fe fe fe fe fe ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ot ot ma ma ma ot "},
      {{"pl"},
       "ma on fe fe fe ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma fe fe fe ma ma ma ma ma ma fe ma ma fe ma "},
      {{"uk"},
       "ma on fe fe fe ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma ma on fe fe fe ma ma ma ma ma on fe ma ma fe ma "},
      {{"fr", "pt-BR"},
       "on on ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ma "},
      {{"es", "it"},
       "ot on ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ma "},
      {{"hi"},
       "on on ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot "},
      {{"en", "en-XA", "de", "nl", "sv", "tr", "unknown"},
       "ot on ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot "},
      {{"id", "ja", "ko", "th", "vi", "zh-Hans", "zh-Hant"},
       "ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot ot "},
  };
  for (const auto& c : cases) {
    for (const char* locale : c.locales) EXPECT_EQ(categories(locale), c.expected) << locale;
  }
}
