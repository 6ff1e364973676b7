// The shared text helpers: the number rules every caller relies on, and UTF-16 counting that
// agrees with cutting on malformed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/text.hpp"

namespace {

TEST(Text, TrimSpaceTakesTheCLocaleSpaceOnly) {
  EXPECT_EQ(plat::trim_space(" \t\n\v\f\r42 \r\n"), "42");
  EXPECT_EQ(plat::trim_space("  "), "");
  EXPECT_EQ(plat::trim_space("\xC2\xA0" "a"), "\xC2\xA0" "a");  // no-break space is not C space
}

TEST(Text, DecimalParsers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> as_unsigned;
    std::optional<std::int64_t> as_signed;
  } cases[] = {
      {"0", 0, 0},
      {"+17", 17, 17},
      {"-17", std::nullopt, -17},
      {"+-5", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", 9223372036854775808u, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::parse_unsigned_decimal(c.text), c.as_unsigned) << '"' << c.text << '"';
    EXPECT_EQ(plat::parse_signed_decimal(c.text), c.as_signed) << '"' << c.text << '"';
  }
}

// A lead byte without its continuation bytes is one replacement per byte, when counting as
// when cutting: "\xE2AB" is three units, not one.
TEST(Text, Utf16UnitsAgreeWithTheCut) {
  const std::string emoji = "\xF0\x9F\x94\x8B";
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"\xC3\xA4", 1}, {emoji, 2}, {"\xE2" "AB", 3}, {"\xF0\x9F\x94", 3}, {"\xFF", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::utf16_units(c.text), c.units) << c.text;
    EXPECT_EQ(plat::utf16_units(plat::cut_utf16(c.text, c.units)), c.units) << c.text;
  }
  EXPECT_EQ(plat::cut_utf16("a" + emoji, 2), "a");  // a surrogate pair is never split
  EXPECT_EQ(plat::cut_utf16("\xE2" "AB", 2), "\xEF\xBF\xBD" "A");
}

}  // namespace
