/*
 * Tables of JSON texts fix what the strict parser, the settings reader and the consent reader
 * accept. The parser works on a string and yields a value or an error; the readers take a path and
 * yield a status, with an error text when the content is Unreadable. They add demands on the
 * shape: one object for settings, an object or a short array for consent. The last test goes the
 * other way, comparing the exact bytes of written records and reading one back.
 */
#include <gtest/gtest.h>

#include "platform/strict_json.hpp"
#include "shell/storage/load_with_backup.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;
using kvtest::write_text;

TEST(StrictJson, RefusesDuplicatesTrailingTextAndDeepNesting) {
  struct Case {
    std::string text;
    bool ok;
    const char* error_part;
  };
  // A key may repeat in different objects, nested or side by side, but not within one. A leading
  // byte order mark is an error at this level, though read_settings_file accepts it. In the last
  // row the 300 brackets sit inside a string, followed by an escaped quote that does not end it,
  // so they add nothing to the depth.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", true, ""},
      {R"([{"a":1},{"a":2}])", true, ""},
      {" \n{}\t ", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate key \"a\""},
      {R"({"o":{"k":1,"k":1}})", false, "duplicate key \"k\""},
      {"{} x", false, "parse error"},
      {"{}{}", false, "parse error"},
      {"", false, "parse error"},
      {"\xEF\xBB\xBF{}", false, "parse error"},
      {"\"\xFF\"", false, "parse error"},
      {std::string(300, '[') + std::string(300, ']'), false, "nested too deeply"},
      // Refused before the parser builds millions of nested values.
      {std::string(8 << 20, '['), false, "nested too deeply"},
      {"[\"" + std::string(300, '[') + "\\\"\"]", true, ""},
  };
  for (const auto& c : cases) {
    auto value = plat::parse_json_strict(c.text);
    EXPECT_EQ(value.ok(), c.ok) << c.text.substr(0, 40);
    // error() is read only for refused texts. The printed text is cut to 40 characters because one
    // row holds 8,388,608 brackets.
    if (!c.ok) {
      const std::string& error = value.error();
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text.substr(0, 40) << ": " << error;
    }
  }
}

TEST(ReadSettingsFile, AcceptsOnlyOneObject) {
  kvtest::ScratchDir dir;
  struct Case {
    std::string bytes;
    ReadStatus status;
  };
  // One leading mark and blanks around the object are tolerated. A mark with nothing after it
  // leaves an empty text, which is damage just like an empty file.
  const Case cases[] = {
      {R"({"a":1})", ReadStatus::Loaded},
      {"\xEF\xBB\xBF{\"a\":1}", ReadStatus::Loaded},
      {"  {\"a\":1}\n", ReadStatus::Loaded},
      {"\xEF\xBB\xBF", ReadStatus::Unreadable},
      {"", ReadStatus::Unreadable},
      {"[]", ReadStatus::Unreadable},
      {"null", ReadStatus::Unreadable},
      {"3", ReadStatus::Unreadable},
      {"\"text\"", ReadStatus::Unreadable},
      {R"({"a":1,"a":1})", ReadStatus::Unreadable},
      {R"({"a":1} {})", ReadStatus::Unreadable},
      {std::string("\x00\x01\x02\xFF\xFE", 5), ReadStatus::Unreadable},
  };
  for (const auto& c : cases) {
    // The rows share one path; write_text truncates it, so nothing of a longer earlier row
    // remains.
    write_text(dir / "settings.json", c.bytes);
    auto read = read_settings_file(dir / "settings.json");
    EXPECT_EQ(read.status, c.status) << c.bytes;
    if (c.status == ReadStatus::Loaded) {
      EXPECT_EQ(read.value.at("a"), 1);
    }
    if (c.status == ReadStatus::Unreadable) {
      EXPECT_FALSE(read.error.empty());
    }
  }
  // An absent file is Missing while an empty one is Unreadable. The loader depends on the
  // difference: it keeps a copy and writes a note only for the second when there is no backup.
  EXPECT_EQ(read_settings_file(dir / "absent.json").status, ReadStatus::Missing);
  write_text(dir / "settings.json", "[]");
  EXPECT_EQ(read_settings_file(dir / "settings.json").error, "expected a JSON object, found array");
}

TEST(ReadConsentFile, ObjectOrArrayWithStrictTypes) {
  kvtest::ScratchDir dir;
  struct Case {
    const char* json;
    std::optional<ConsentRecord> expected;
  };
  // The fields are version, acceptedAt, text and locale; the array form uses the same positions.
  const ConsentRecord full{2, 1700000000, "Text", "de-DE"};
  const ConsentRecord bare{2, 1700000000, std::nullopt, std::nullopt};
  // An array needs two to four elements, an object both numbers. Unknown keys are ignored and a
  // null text counts as absent. version has to fit 32 bits, so 4294967295 loads and 4294967296 is
  // refused instead of wrapping to 0, while acceptedAt may reach the 64-bit maximum. The values
  // 2.0, -1 and "2" are refused rather than converted.
  const Case cases[] = {
      {R"({"version":2,"acceptedAt":1700000000,"text":"Text","locale":"de-DE"})", full},
      {R"({"acceptedAt":1700000000,"version":2,"extra":[1],"text":null})", bare},
      {R"({"version":1,"acceptedAt":0})", ConsentRecord{1, 0, {}, {}}},
      {R"({"version":4294967295,"acceptedAt":18446744073709551615})",
       ConsentRecord{4294967295u, 18446744073709551615ull, {}, {}}},
      {R"([2,1700000000])", bare},
      {R"([2,1700000000,"Text"])", ConsentRecord{2, 1700000000, "Text", {}}},
      {R"([2,1700000000,"Text","de-DE"])", full},
      {R"([2])", std::nullopt},
      {R"([2,1700000000,"Text","de-DE",5])", std::nullopt},
      {R"({"version":2})", std::nullopt},
      {R"({"acceptedAt":1})", std::nullopt},
      {R"({"version":2.0,"acceptedAt":1})", std::nullopt},
      {R"({"version":-1,"acceptedAt":1})", std::nullopt},
      {R"({"version":4294967296,"acceptedAt":1})", std::nullopt},
      {R"({"version":"2","acceptedAt":1})", std::nullopt},
      {R"({"version":2,"acceptedAt":1,"text":5})", std::nullopt},
      {R"({"version":2,"acceptedAt":1,"version":2})", std::nullopt},
      {R"("consent")", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(dir / "consent.json", c.json);
    auto read = read_consent_file(dir / "consent.json");
    if (c.expected) {
      EXPECT_EQ(read.status, ReadStatus::Loaded) << c.json << ": " << read.error;
      EXPECT_EQ(read.value, *c.expected) << c.json;
    } else {
      EXPECT_EQ(read.status, ReadStatus::Unreadable) << c.json;
      // A refusal has to give its reason, since the loader puts that text into its note.
      EXPECT_FALSE(read.error.empty());
    }
  }
}

TEST(WriteConsentFile, WritesKeysInRecordOrderAndOnlyPresentTexts) {
  kvtest::ScratchDir dir;
  // version stays ahead of acceptedAt, so the keys are not sorted. The absent text leaves out its
  // key instead of writing null, even with a locale after it.
  ASSERT_FALSE(write_consent_file(dir / "consent.json", {2, 17, std::nullopt, "fr"}).has_value());
  EXPECT_EQ(kvtest::read_text(dir / "consent.json"),
            "{\n  \"version\": 2,\n  \"acceptedAt\": 17,\n  \"locale\": \"fr\"\n}");
  ASSERT_FALSE(write_consent_file(dir / "consent.json", {2, 17, "Tëxt", "fr"}).has_value());
  EXPECT_EQ(kvtest::read_text(dir / "consent.json"),
            "{\n  \"version\": 2,\n  \"acceptedAt\": 17,\n  \"text\": \"Tëxt\",\n  \"locale\": \"fr\"\n}");
  // Reading the file back gives an equal record, so the non-ASCII text survives both directions.
  EXPECT_EQ(read_consent_file(dir / "consent.json").value, (ConsentRecord{2, 17, "Tëxt", "fr"}));
}
