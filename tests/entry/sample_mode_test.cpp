#include "app/sample_mode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using kalvora::parse_sample_mode;

TEST(SampleMode, ParsesTheFakeBatteryVariable) {
  const std::pair<const char*, int> cases[] = {
      {"", 255},
      {"0", 255},
      {"off", 255},
      {"false", 255},
      {"FALSE", 255},
      {" off", 255},
      {"\t\n\v\f\r", 255},
      {"fair", 1},
      {"Fair", 1},
      {"worn", 2},
      {"  Worn  ", 2},
      {"over", 3},
      {"OVER", 3},
      {"2", 4},
      {"two", 4},
      {"TWO\n", 4},
      {"1", 0},
      {"on", 0},
      {"yes", 0},
      {"true", 0},
      {"3", 0},
      {"0 0", 0},
      {"wornout", 0},
      {"\"worn\"", 0},
      // Unicode white space is trimmed: no-break space, ideographic space, line separator, NEL.
      {"\xC2\xA0worn\xE3\x80\x80", 2},
      {"\xE2\x80\xA8off\xC2\x85", 255},
      // Only ASCII letters are lower-cased: a Turkish dotted capital I stays as it is.
      {"FA\xC4\xB0R", 0},
      {"\xEF\xBC\xB7orn", 0},
      // A zero-width space is not white space.
      {"\xE2\x80\x8Bworn", 0},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_sample_mode(text), mode) << '"' << text << '"';
}

TEST(SampleMode, UnsetOrInvalidTextMeansTheRealBattery) {
  EXPECT_EQ(parse_sample_mode(std::nullopt), kalvora::kRealBattery);
  for (const char* bad : {"worn\xFF", "\xC0\xAFworn", "\xED\xA0\x80", "\xE2\x80", "\xF4\x90\x80\x80"})
    EXPECT_EQ(parse_sample_mode(bad), kalvora::kRealBattery) << bad;
}

TEST(SampleMode, ReadsTheEnvironment) {
  ::unsetenv("TOLVIK_FAKE_BATTERY");
  EXPECT_EQ(kalvora::sample_mode_from_env(), 255);
  ::setenv("TOLVIK_FAKE_BATTERY", "", 1);
  EXPECT_EQ(kalvora::sample_mode_from_env(), 255);
  ::setenv("TOLVIK_FAKE_BATTERY", " worn ", 1);
  EXPECT_EQ(kalvora::sample_mode_from_env(), 2);
  ::unsetenv("TOLVIK_FAKE_BATTERY");
}

}  // namespace
