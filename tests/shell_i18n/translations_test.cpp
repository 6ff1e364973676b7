/*
 * Checks the path of a native text from a JSON table to the finished string. A table is parsed
 * from asset bytes, apply_language makes it current together with the English one, a lookup goes
 * from the language to English to the key itself, and placeholders are filled last. Small fixture
 * tables cover the rules, including swaps while other threads read, and the last test runs the
 * same path on the embedded assets.
 */
#include "shell/i18n/translations.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "shell/i18n/locale.hpp"

using namespace tolvik;

namespace {

// The entry points into bytes instead of holding a copy, so the text must outlive it; the fixtures
// are literals, which last for the whole run.
config::AssetEntry plain(std::string_view path, std::string_view bytes) {
  return {path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false};
}

// The last two keys are unusable on purpose: one is a number, the other a plural object without
// "other".
constexpr std::string_view kEn = R"({"shell.tray.open":"Open {app}","only.en":"English only",
  "app.packs.title":{"one":"{count} battery","other":"{count} batteries"},"bad.number":5,"bad.plural":{"one":"x"}})";
// Starts with a UTF-8 byte order mark, which the parser has to skip before the JSON.
constexpr std::string_view kDe =
    "\xEF\xBB\xBF"
    R"({"shell.tray.open":"{app} öffnen",
  "app.packs.title":{"one":"{count} Akku","other":"{count} Akkus"}})";
constexpr std::string_view kIndex = "<!doctype html><title>page</title>";

config::AssetTable fixture_assets() {
  // The ja file is valid JSON but an array, and there is no ko file at all; both must end up as
  // empty tables.
  return config::AssetTable({plain("/i18n/en.json", kEn), plain("/i18n/de.json", kDe), plain("/i18n/ja.json", "[1,2]"),
                             plain("/index.html", kIndex)},
                            {});
}

}  // namespace

TEST(FillPlaceholders, OnePassLeftToRight) {
  struct Case {
    const char* text;
    TranslationParams params;
    const char* expected;
  };
  // Inserted values are not scanned again, so a value of "{app}" stays as it is. With a repeated
  // name the first entry wins, and names are case-sensitive. A brace that opens no known name is
  // copied and the search goes on right behind it: in "{{app}}" the first brace stays, {app}
  // becomes A, and the last brace stays, giving "{A}".
  const Case cases[] = {
      {"Open {app}", {{"app", "X"}}, "Open X"},
      {"{a} {b}", {{"a", "1"}}, "1 {b}"},
      {"Open {app}", {{"app", "{app}"}}, "Open {app}"},
      {"{app}{app}", {{"app", "A"}, {"app", "B"}}, "AA"},
      {"{ {app}", {{"app", "A"}}, "{ A"},
      {"stray { and }", {{"app", "A"}}, "stray { and }"},
      {"tail {app", {{"app", "A"}}, "tail {app"},
      {"{APP}", {{"app", "A"}}, "{APP}"},
      {"{}", {{"", "empty"}}, "empty"},
      {"{{app}}", {{"app", "A"}}, "{A}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.text, c.params), c.expected) << c.text;
}

TEST(ParseTranslationTable, KeepsTextsAndTheOtherTextOfPluralObjects) {
  TranslationTable table = parse_translation_table(kEn);
  EXPECT_EQ(table.at("shell.tray.open").text, "Open {app}");
  EXPECT_EQ(table.at("app.packs.title").text, "{count} batteries");
  // An unusable entry is left out alone, while its neighbours in the same file are kept.
  EXPECT_FALSE(table.count("bad.number"));
  EXPECT_FALSE(table.count("bad.plural"));
  EXPECT_TRUE(parse_translation_table(kIndex).empty());
  EXPECT_TRUE(parse_translation_table("[]").empty());
  EXPECT_EQ(parse_translation_table(kDe).at("shell.tray.open").text, "{app} öffnen");
}

TEST(TranslationTables, FallbackChainThroughTheAssetResolver) {
  const config::AssetTable assets = fixture_assets();
  TranslationTables tables;
  EXPECT_EQ(tables.current_language(), "en");
  // Before the first apply_language there is not even an English table, so the key comes back.
  EXPECT_EQ(tables.translate("shell.tray.open"), "shell.tray.open");

  tables.apply_language(assets, "de");
  EXPECT_EQ(tables.current_language(), "de");
  EXPECT_EQ(tables.translate_with("shell.tray.open", {{"app", "Kalvora"}}), "Kalvora öffnen");
  EXPECT_EQ(tables.translate("only.en"), "English only");
  EXPECT_EQ(tables.translate("in.neither"), "in.neither");
  // A plain lookup of a plural entry gives its "other" text, with {count} still unfilled.
  EXPECT_EQ(tables.translate("app.packs.title"), "{count} Akkus");

  // A locale without a table file gets the page from the resolver, i.e. an empty table; a file
  // that is not an object counts as empty too.
  for (const char* locale : {"ko", "ja"}) {
    tables.apply_language(assets, locale);
    EXPECT_EQ(tables.current_language(), locale);
    EXPECT_EQ(tables.translate("shell.tray.open"), "Open {app}");
  }
  // English is taken from the given assets as well: with an empty table the earlier English text
  // is gone and only the key is left.
  tables.apply_language(config::AssetTable(), "de");
  EXPECT_EQ(tables.translate("shell.tray.open"), "shell.tray.open");
}

TEST(TranslationTables, ReadersNeverSeeAHalfSwappedLanguage) {
  const config::AssetTable assets = fixture_assets();
  TranslationTables tables;
  // Loaded before the readers start, since until then a lookup would return the key and be counted
  // as bad.
  tables.apply_language(assets, "de");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string text = tables.translate("shell.tray.open");
        // Either language is right at any moment during a swap; a bare key or anything else would
        // show a state between the two.
        if (text != "{app} öffnen" && text != "Open {app}") ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) tables.apply_language(assets, i % 2 ? "de" : "en");
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

// The shipped tables, through the real embedded asset table.
TEST(EmbeddedTables, NativeLookupAgreesWithTheShippedFiles) {
  const config::AssetTable assets = config::AssetTable::embedded();
  TranslationTables tables;
  tables.apply_language(assets, "en");
  EXPECT_EQ(tables.translate_with("shell.tray.open", {{"app", "Kalvora"}}), "Open Kalvora");

  setenv("TOLVIK_PSEUDO_LOCALE", "1", 1);
  ASSERT_EQ(normalize_locale("en-XA"), "en-XA");
  // The variable decides only whether the tag is accepted; apply_language below takes the code
  // en-XA without it.
  unsetenv("TOLVIK_PSEUDO_LOCALE");
  // The pseudo texts are compared only if the embedded assets have an entry at this path.
  if (assets.get("/i18n/en-XA.json")) {
    tables.apply_language(assets, "en-XA");
    EXPECT_EQ(tables.translate("shell.tray.open"), "[Óþéñ {app} ~·]");
  }
}
