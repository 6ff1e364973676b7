// The strict reader builds the same value as the parser's own DOM, in one pass.
#include <gtest/gtest.h>

#include "platform/strict_json.hpp"

namespace {

TEST(StrictJson, BuildsWhatThePlainParserBuilds) {
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,1e3,18446744073709551615,-9223372036854775808],"b":{"c":null,"d":[true,false,{}],"e":[]},"f":"\u00e9\ud83d\ude00"})",
      R"([[[]],[{}],{"x":[{"y":{"z":[0]}}]}])",
      "\"text\"",
      "0",
      "null",
  };
  for (const auto& t : texts) {
    auto strict = plat::parse_json_strict(t);
    ASSERT_TRUE(strict) << t;
    EXPECT_EQ(*strict, nlohmann::json::parse(t)) << t;
  }
}

TEST(StrictJson, LongArraysOfObjectsAndTheRefusalInsideThem) {
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += i ? ",{}" : "{}";
  many += "]";
  auto v = plat::parse_json_strict(many);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 100000u);

  std::string late = many;
  late.insert(late.size() - 1, R"(,{"k":1,"k":2})");
  auto refused = plat::parse_json_strict(late);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate key \"k\"");
  // The same key in sibling objects is no repeat.
  EXPECT_TRUE(plat::parse_json_strict(R"([{"k":1},{"k":2},{"o":{"k":3}}])"));
}

}  // namespace
