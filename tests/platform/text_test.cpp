// The shared text helpers: the number rules every caller relies on, UTF-16 counting that agrees
// with cutting on malformed input, and the two rules for replacing malformed UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/text.hpp"

namespace {

TEST(Text, TrimSpaceTakesTheCLocaleSpaceOnly) {
  EXPECT_EQ(plat::trim_space(" \t\n\v\f\r42 \r\n"), "42");
  EXPECT_EQ(plat::trim_space("  "), "");
  EXPECT_EQ(plat::trim_space("\xC2\xA0"
                             "a"),
            "\xC2\xA0"
            "a");  // no-break space is not C space
}

TEST(Text, TrimWhiteSpaceEndKeepsTheStart) {
  EXPECT_EQ(plat::trim_white_space_end("\xE3\x80\x80"
                                       "a b\xC2\xA0\n\xE2\x80\xA9"),
            "\xE3\x80\x80"
            "a b");
  EXPECT_EQ(plat::trim_white_space_end("\xC2\xA0 "), "");
  // The last bytes of "\xE2\x82\xA0" (a currency sign) are not a no-break space.
  EXPECT_EQ(plat::trim_white_space_end("\xE2\x82\xA0"), "\xE2\x82\xA0");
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
      {"", 0},
      {"abc", 3},
      {"\xC3\xA4", 1},
      {emoji, 2},
      {"\xE2"
       "AB",
       3},
      {"\xF0\x9F\x94", 3},
      {"\xFF", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::utf16_units(c.text), c.units) << c.text;
    EXPECT_EQ(plat::utf16_units(plat::cut_utf16(c.text, c.units)), c.units) << c.text;
  }
  EXPECT_EQ(plat::cut_utf16("a" + emoji, 2), "a");  // a surrogate pair is never split
  EXPECT_EQ(plat::cut_utf16("\xE2"
                            "AB",
                            2),
            "\xEF\xBF\xBD"
            "A");
}

// The two replacement rules differ only in how many U+FFFD a broken sequence becomes.
TEST(Text, Utf8LossyRules) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string ascii(40, 'a');  // longer than the valid start the scan takes in one step
  struct Case {
    std::string bytes, each_byte, maximal_part;
  } cases[] = {
      {"", "", ""},
      {"ok \xC3\xA4 \xF0\x9F\x94\x8B", "ok \xC3\xA4 \xF0\x9F\x94\x8B", "ok \xC3\xA4 \xF0\x9F\x94\x8B"},
      {"a\xFF"
       "b",
       "a" + r + "b", "a" + r + "b"},
      {"\xE2\x82", r + r, r},  // cut short
      {"\xF0\x9F\x94"
       "A",
       r + r + r + "A", r + "A"},  // cut short before another character
      {"\xC3(", r + "(", r + "("},
      {"\xC0\x80", r + r, r + r},                          // overlong, never a lead byte
      {"\xE0\x80\x80", r + r + r, r + r + r},              // overlong
      {"\xED\xA0\x80", r + r + r, r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r, r + r},                          // continuation bytes alone
      {ascii + "\xE2\x82" + ascii, ascii + r + r + ascii, ascii + r + ascii},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::utf8_lossy(c.bytes, plat::InvalidUtf8::EachByte), c.each_byte) << c.bytes;
    EXPECT_EQ(plat::utf8_lossy(c.bytes, plat::InvalidUtf8::MaximalPart), c.maximal_part) << c.bytes;
  }
}

}  // namespace
