// How one reply is classified, and the texts its log lines and events carry.
#include "shell/workink/reply.hpp"

#include <gtest/gtest.h>

namespace kvtest {
namespace {

namespace wk = tolvik::workink;
using Kind = wk::ReplyClass::Kind;

// One reply and the class expected for it. A status of nullopt means that no reply came, and body
// then holds the error text. class_status is the status the class passes on: Retry and Rejected
// carry the one received, if there was one, while Done, NotFound and Revoked leave it empty.
struct ClassCase {
  const char* name;
  std::optional<std::uint16_t> status;
  std::string body;
  Kind kind;
  std::optional<std::string> click_id;
  std::optional<std::uint16_t> class_status;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ClassifyReply : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyReply, GivesTheClass) {
  const auto& c = GetParam();
  auto got = wk::classify_reply(wk::Reply{c.status, c.body});
  EXPECT_EQ(got.kind, c.kind);
  EXPECT_EQ(got.click_id, c.click_id);
  EXPECT_EQ(got.status, c.class_status);
}

// One byte over the limit of 200; substr(1) below gives the longest id that is still kept.
const std::string kLongId(201, 'a');

// The body counts for status 200; a 404 stays NotFound even with an id in it. Keys are tried in a
// fixed order, not in the order of the text: clickId wins although it comes last. The top level
// goes before data, data before result, and the search ends one level down. A blank, overlong or
// wrongly typed id is passed over for the next key. done true confirms without an id, while done
// false blocks a confirmation even with one. The names become test names, so they must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Workink, ClassifyReply,
    ::testing::Values(
        ClassCase{"DoneTrueWithoutClickId", 200, R"({"done": true})", Kind::Done, std::nullopt, std::nullopt},
        ClassCase{"ClickidString", 200, R"({"clickid": "c-1"})", Kind::Done, "c-1", std::nullopt},
        ClassCase{"KeyOrderWins", 200, R"({"id": "i", "click": "k", "clickID": "D", "click_id": "u", "clickId": "C"})",
                  Kind::Done, "C", std::nullopt},
        ClassCase{"NumberUnderData", 200, R"({"data": {"clickId": 42}})", Kind::Done, "42", std::nullopt},
        ClassCase{"UnderResultAfterData", 200, R"({"data": {"x": 1}, "result": {"id": "r"}})", Kind::Done, "r",
                  std::nullopt},
        ClassCase{"TopLevelBeforeNested", 200, R"({"id": "top", "data": {"clickId": "inner"}})", Kind::Done, "top",
                  std::nullopt},
        ClassCase{"NotDeeperThanOneLevel", 200, R"({"data": {"inner": {"clickId": "x"}}})", Kind::Retry, std::nullopt,
                  200},
        ClassCase{"StringKeptUntrimmed", 200, R"({"click_id": " x "})", Kind::Done, " x ", std::nullopt},
        ClassCase{"BlankIdIsNoId", 200, "{\"clickid\": \" \\u00a0\\t\"}", Kind::Retry, std::nullopt, 200},
        ClassCase{"BlankIdFallsToTheNextKey", 200, R"({"clickid": "  ", "id": "n"})", Kind::Done, "n", std::nullopt},
        ClassCase{"TooLongIdIsNoId", 200, "{\"id\": \"" + kLongId + "\"}", Kind::Retry, std::nullopt, 200},
        ClassCase{"IdOf200BytesIsKept", 200, "{\"id\": \"" + kLongId.substr(1) + "\"}", Kind::Done, kLongId.substr(1),
                  std::nullopt},
        ClassCase{"OtherTypesAreNoId", 200, R"({"clickid": true, "id": null, "click": [1]})", Kind::Retry, std::nullopt,
                  200},
        ClassCase{"ClickKeyHoldingAnObject", 200, R"({"click": {"id": "x"}})", Kind::Done, "x", std::nullopt},
        ClassCase{"DoneFalseWithAnIdIsNoConfirmation", 200, R"({"done": false, "id": "e1"})", Kind::Retry, std::nullopt,
                  200},
        ClassCase{"DoneTrueWithAnId", 200, R"({"done": true, "id": "e1"})", Kind::Done, "e1", std::nullopt},
        ClassCase{"DoneAsTextIsNotTrue", 200, R"({"done": "true"})", Kind::Retry, std::nullopt, 200},
        ClassCase{"NotJson", 200, "<html>ok</html>", Kind::Retry, std::nullopt, 200},
        ClassCase{"JsonNotAnObject", 200, "[1]", Kind::Retry, std::nullopt, 200},
        ClassCase{"EmptyBody", 200, "", Kind::Retry, std::nullopt, 200},
        ClassCase{"NoContent", 204, "", Kind::Retry, std::nullopt, 204},
        ClassCase{"NotFound", 404, R"({"id": "x"})", Kind::NotFound, std::nullopt, std::nullopt},
        ClassCase{"Conflict", 409, "", Kind::Revoked, std::nullopt, std::nullopt},
        ClassCase{"Forbidden", 403, "", Kind::Rejected, std::nullopt, 403},
        ClassCase{"Gone", 410, "", Kind::Rejected, std::nullopt, 410},
        ClassCase{"RequestTimeout", 408, "", Kind::Retry, std::nullopt, 408},
        ClassCase{"TooMany", 429, "", Kind::Retry, std::nullopt, 429},
        ClassCase{"Redirect", 302, "", Kind::Retry, std::nullopt, 302},
        ClassCase{"ServerError", 503, "", Kind::Retry, std::nullopt, 503},
        ClassCase{"NoReply", std::nullopt, "connect failed", Kind::Retry, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

TEST(WorkinkTexts, ShortTextDropsControlsAndCutsAt160Characters) {
  // The text contains a zero byte, so its length of 12 is given explicitly. The literal is split
  // because a hex escape would swallow a following d or e as another digit. The bytes c2 85 are
  // one control character in UTF-8 and go together.
  EXPECT_EQ(wk::short_text(std::string("a\nb\tc\x7f"
                                       "d\xc2\x85"
                                       "e\0f",
                                       12)),
            "abcdef");
  std::string umlauts;
  // This letter takes two bytes, so 160 characters are 320 bytes: the cut counts characters and
  // does not split one.
  for (int i = 0; i < 200; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(wk::short_text(umlauts), umlauts.substr(0, 320));
}

TEST(WorkinkTexts, ReplyKeysAreSortedAtMost20AndEmptyForOtherTexts) {
  // Sorting goes by byte value, which puts capitals before small letters.
  EXPECT_EQ(wk::reply_keys(R"({"b": 1, "a": 2, "B": 3})"), (std::vector<std::string>{"B", "a", "b"}));
  std::string many = "{";
  // Builds 25 keys from "ka" to "ky"; the first 20 of them end at "kt".
  for (int i = 0; i < 25; ++i) many += (i ? "," : "") + std::string("\"k") + static_cast<char>('a' + i) + "\":0";
  many += "}";
  EXPECT_EQ(wk::reply_keys(many).size(), 20u);
  EXPECT_EQ(wk::reply_keys(many).back(), "kt");
  EXPECT_TRUE(wk::reply_keys("[1]").empty());
  EXPECT_TRUE(wk::reply_keys("nope").empty());
  EXPECT_EQ(wk::keys_text({}), "[]");
  // Quotes and line breaks inside a key are escaped, so a reply cannot break up the log line.
  EXPECT_EQ(wk::keys_text({"a", "q\"\n"}), "[\"a\", \"q\\\"\\n\"]");
}

TEST(WorkinkTexts, MaskSecretReplacesEveryOccurrence) {
  EXPECT_EQ(wk::mask_secret("k=KEY and KEYKEY", "KEY"), "k=*** and ******");
  // An empty secret would match at every position, so the text must come back as it was.
  EXPECT_EQ(wk::mask_secret("unchanged", ""), "unchanged");
}

}  // namespace
}  // namespace kvtest
