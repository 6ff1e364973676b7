/*
 * Checks semantic version parsing, the round trip back to text, and ordering, all on fixed
 * strings.
 */
#include "platform/semver.hpp"

#include <gtest/gtest.h>

namespace {

using plat::SemVer;

TEST(SemVer, ParsesValidVersionsAndRefusesTheRest) {
  auto v = SemVer::parse("1.20.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.7");
  EXPECT_EQ(v->to_string(), "1.20.3-rc.1+build.7");
  EXPECT_EQ(SemVer::parse("0.3.5")->to_string(), "0.3.5");

  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3+a_b", "-1.2.3", "1.2.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemVer::parse(bad)) << '"' << bad << '"';
  // An identifier holding a letter or hyphen is alphanumeric, so 0a escapes the leading-zero rule
  // that refuses 01.
  EXPECT_TRUE(SemVer::parse("1.2.3-0a.-x"));
  EXPECT_TRUE(SemVer::parse("1.2.3+001"));  // leading zeros are fine in build metadata
}

TEST(SemVer, OrdersByPrecedence) {
  const char* ascending[] = {"0.3.4",      "0.3.5-alpha",  "0.3.5-alpha.1", "0.3.5-alpha.beta",
                             "0.3.5-beta", "0.3.5-beta.2", "0.3.5-beta.11", "0.3.5-rc.1",
                             "0.3.5",      "0.3.10",       "0.10.0",        "1.0.0"};
  // Compares neighbours, so twelve entries give eleven pairs. Numeric parts must compare as
  // numbers: as text, beta.11 would sort before beta.2.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  // Build metadata takes no part in precedence, so versions differing just there are equal.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

}  // namespace
