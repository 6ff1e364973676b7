// Invariants of the shipped translation tables: the page and the native side look texts up by
// key, fall back to English, and fill placeholders by name, so a table that drifts from the
// English one fails quietly at run time. These checks make the drift fail here instead.

#include "table_loading.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

using i18n_check::kLocales;
using i18n_check::load_table;
using i18n_check::placeholders;
using nlohmann::ordered_json;
using ::testing::ElementsAreArray;

namespace {

// The keys that must hold an object of plural forms; a table value under any other key must be a
// plain string.
const std::set<std::string> kPluralKeys = {"app.packs.title", "app.packs.cycles"};

// A plural object must have exactly its locale's set, no form more or less. The lookup uses at(),
// so a locale added to kLocales without a row here makes its plural test throw.
const std::map<std::string, std::set<std::string>> kPluralCategories = {
    {"ar", {"zero", "one", "two", "few", "many", "other"}},
    {"pl", {"one", "few", "many", "other"}},
    {"uk", {"one", "few", "many", "other"}},
    {"es", {"one", "many", "other"}},
    {"fr", {"one", "many", "other"}},
    {"it", {"one", "many", "other"}},
    {"pt-BR", {"one", "many", "other"}},
    {"de", {"one", "other"}},
    {"en", {"one", "other"}},
    {"en-XA", {"one", "other"}},
    {"hi", {"one", "other"}},
    {"nl", {"one", "other"}},
    {"sv", {"one", "other"}},
    {"tr", {"one", "other"}},
    {"id", {"other"}},
    {"ja", {"other"}},
    {"ko", {"other"}},
    {"th", {"other"}},
    {"vi", {"other"}},
    {"zh-Hans", {"other"}},
    {"zh-Hant", {"other"}},
};

// Drops order and repeats, so a translation may move a placeholder within the sentence or use it
// twice and still compare equal.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The keys come out in file order because ordered_json keeps insertion order; the family and key
// order tests rely on that.
std::vector<std::string> keys_of(const ordered_json& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.items()) keys.push_back(key);
  return keys;
}

// Calls `fn` for every text of the table: plain values with an empty category, plural forms
// with theirs.
void for_each_text(
    const ordered_json& table,
    const std::function<void(const std::string& key, const std::string& category, const std::string& text)>& fn) {
  // Values that are neither a string nor an object, and plural forms that are not strings, are
  // passed over here. PluralObjectsCarryExactlyTheLocaleCategories is the test that reports them.
  for (const auto& [key, value] : table.items()) {
    if (value.is_string()) {
      fn(key, "", value.get<std::string>());
    } else if (value.is_object()) {
      for (const auto& [category, form] : value.items()) {
        if (form.is_string()) fn(key, category, form.get<std::string>());
      }
    }
  }
}

// Loads the English table and the parameter's table afresh for each test. The loads are asserted,
// not just expected: a fatal failure in SetUp keeps GoogleTest from running the test body on an
// empty table.
class EveryLocale : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(english_ = load_table("en"));
    ASSERT_NO_THROW(table_ = load_table(GetParam()));
  }
  ordered_json english_;
  ordered_json table_;
};

// GoogleTest accepts only ASCII letters, digits and underscores in parameter names, so "pt-BR"
// becomes "pt_BR". Two locales that differed only in that character would collide.
std::string locale_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += (c == '-') ? '_' : c;
  return name;
}

}  // namespace

TEST(TranslationTableFiles, ExactlyTheShippedLocalesAreInTheFolder) {
  // Every .json file there becomes an asset, so a stray copy would ship as a locale.
  std::set<std::string> found;
  // The listing takes in every entry directly in the folder, whatever its extension, so a stray
  // note or subfolder fails the comparison too.
  for (const auto& entry : std::filesystem::directory_iterator(i18n_check::table_dir())) {
    found.insert(entry.path().filename().string());
  }
  std::set<std::string> expected;
  for (const auto& locale : kLocales) expected.insert(locale + ".json");
  EXPECT_EQ(found, expected);
}

TEST(TranslationTableParsing, StrictReaderRefusesWhatAPlainParseWouldHide) {
  EXPECT_THROW(i18n_check::parse_strict(R"({"a":"x","a":"y"})"), std::runtime_error);
  // A repeat inside a nested object counts as well, which is what a doubled plural form looks
  // like.
  EXPECT_THROW(i18n_check::parse_strict(R"({"a":{"one":"x","one":"y"}})"), std::runtime_error);
  // The byte C3 opens a two-byte UTF-8 sequence and 28 cannot continue one, so this text is
  // refused for its encoding although its JSON structure is sound.
  EXPECT_THROW(i18n_check::parse_strict("{\"a\":\"\xC3\x28\"}"), std::runtime_error);
  EXPECT_THROW(i18n_check::parse_strict(R"({"a":"x",})"), std::runtime_error);
  EXPECT_NO_THROW(i18n_check::parse_strict(R"({"a":{"one":"x"},"b":{"one":"y"}})"));
}

TEST(EnglishTable, FamiliesHoldTheKeysTheReadersAskFor) {
  // Family and count, in file order: a dropped, added or moved key shows up here.
  const std::vector<std::pair<std::string, int>> expected = {
      {"shell.tray", 3},    {"shell.notify", 2}, {"shell.error", 3},    {"shell.sdk", 4},     {"shell.toggle", 1},
      {"shell.dialog", 1},  {"shell.fatal", 2},  {"shell.consent", 13}, {"shell.tabs", 1},    {"shell.settings", 18},
      {"shell.sharing", 8}, {"shell.stop", 8},   {"app.tabs", 2},       {"app.unit", 3},      {"app.capacity", 1},
      {"app.grade", 3},     {"app.state", 7},    {"app.sample", 1},     {"app.noBattery", 5}, {"app.loading", 1},
      {"app.hero", 4},      {"app.worn", 2},     {"app.fair", 1},       {"app.now", 7},       {"app.notReported", 1},
      {"app.chemistry", 7}, {"app.packs", 3},    {"app.tips", 7},       {"app.battery", 3},   {"app.history", 13},
      {"app.report", 9},    {"app.settings", 3}, {"app.notify", 2},     {"app.tooltip", 12},  {"app.error", 10},
  };
  std::vector<std::pair<std::string, int>> actual;
  for (const auto& key : keys_of(load_table("en"))) {
    // "shell.tray.open" yields "shell.tray". A key with a single dot has no second one, so the
    // search gives npos, substr takes the whole key, and the key is a family of its own.
    const auto second_dot = key.find('.', key.find('.') + 1);
    const std::string family = key.substr(0, second_dot);
    // Only the previous family is compared, so a family split over two places in the file gives
    // two entries and fails, even when its total count is right.
    if (actual.empty() || actual.back().first != family) actual.emplace_back(family, 0);
    ++actual.back().second;
  }
  EXPECT_THAT(actual, ElementsAreArray(expected));
}

TEST(EnglishTable, KeysAreDottedCamelCaseNames) {
  // regex_match must cover the whole key: "app.packs.title" passes, while "app" alone, "app.Packs"
  // and "app..title" do not.
  const std::regex name(R"((shell|app)(\.[a-z][A-Za-z0-9]*)+)");
  for (const auto& key : keys_of(load_table("en"))) {
    EXPECT_TRUE(std::regex_match(key, name)) << key;
  }
}

TEST(EnglishTable, TextsThatOtherCodeDependsOnAreExact) {
  // The tray, the tooltip, notifications, native errors and the stored consent line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shell.tray.open", "Open {app}"},
      {"shell.tray.autostart", "Start at login"},
      {"shell.tray.quit", "Quit"},
      {"shell.notify.stillRunning.title", "{app} is still running"},
      {"shell.error.noUninstaller",
       "The uninstaller wasn't found. Remove the app with your system's software manager or package manager "
       "instead."},
      {"shell.sdk.startFailedDetail", "Couldn't start sharing yet ({error}). Retrying automatically."},
      {"shell.consent.agree", "Agree and continue"},
      {"shell.consent.decline", "Decline and close"},
      {"shell.sharing.starting", "Connecting\u2026"},
      {"app.notify.eighty.title", "Battery is at 80%"},
      {"app.tooltip.noBattery", "Kalvora: no battery found"},
      {"app.tooltip.percent.charging", "Battery {percent}%, charging"},
      {"app.tooltip.noPercent.onBattery", "Battery, on battery"},
      {"app.tooltip.withHealth", "{status} \u00b7 health {health}%"},
      {"app.error.reportRunning", "A report is already being made."},
      {"app.error.reportStopped", "The report stopped unexpectedly ({error})."},
  };
  const auto en = load_table("en");
  for (const auto& [key, text] : cases) {
    // The table is const, and operator[] on a const JSON object must not be given a missing key,
    // so the assertion has to stop the test before the lookup below.
    ASSERT_TRUE(en.contains(key)) << key;
    EXPECT_EQ(en[key], text) << key;
  }
  EXPECT_EQ(en["app.packs.title"], ordered_json::parse(R"({"one":"{count} battery","other":"{count} batteries"})"));
}

TEST(EnglishTable, PlaceholdersComeFromTheKnownParameters) {
  // Callers pass these names only; any other placeholder would stay visible as "{name}".
  const std::set<std::string> shell = {"app",   "error",   "label", "language", "date", "owner",
                                       "agree", "decline", "terms", "privacy",  "shown"};
  const std::set<std::string> app = {"value", "full",     "design", "power",  "duration", "variable", "reported",
                                     "shown", "count",    "n",      "lead",   "amount",   "percent",  "date",
                                     "label", "capacity", "status", "health", "error"};
  for_each_text(load_table("en"), [&](const std::string& key, const std::string&, const std::string& text) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. Keys without the "shell." prefix are held to the app names.
    const auto& allowed = key.rfind("shell.", 0) == 0 ? shell : app;
    for (const auto& name : placeholders(text)) {
      EXPECT_TRUE(allowed.count(name)) << key << " uses {" << name << "}";
    }
  });
}

TEST_P(EveryLocale, IsOneCompactLineOfJson) {
  const auto text = i18n_check::read_file(i18n_check::table_dir() / (GetParam() + ".json"));
  ASSERT_TRUE(table_.is_object());
  // Compact, no byte-order mark, and nothing but the final line feed between lines.
  EXPECT_EQ(text, table_.dump() + "\n");
}

// The comparison goes position by position, so a key that merely moved fails just as a missing or
// extra one does.
TEST_P(EveryLocale, HasEnglishKeysInEnglishOrder) { EXPECT_THAT(keys_of(table_), ElementsAreArray(keys_of(english_))); }

TEST_P(EveryLocale, PluralObjectsCarryExactlyTheLocaleCategories) {
  const auto& categories = kPluralCategories.at(GetParam());
  for (const auto& [key, value] : table_.items()) {
    const bool plural = kPluralKeys.count(key) > 0;
    if (!plural) {
      EXPECT_TRUE(value.is_string()) << key << " should be a text";
      continue;
    }
    // The loop below needs an object, so this ends the test at the first plural key that is not
    // one; later keys of the locale then go unchecked in that run.
    ASSERT_TRUE(value.is_object()) << key << " should be a plural object";
    std::set<std::string> found;
    for (const auto& [category, form] : value.items()) {
      found.insert(category);
      EXPECT_TRUE(form.is_string()) << key << "." << category;
    }
    EXPECT_EQ(found, categories) << key;
  }
}

TEST_P(EveryLocale, TextsAreFilledAndKeepTheEnglishPlaceholders) {
  for_each_text(table_, [&](const std::string& key, const std::string& category, const std::string& text) {
    const std::string where = key + (category.empty() ? "" : "." + category);
    const auto first = text.find_first_not_of(" \t\r\n");
    // Inside the lambda a failed assertion returns from this one call only, so the remaining texts
    // are still checked. It also keeps blank texts away from the position checks below.
    ASSERT_NE(first, std::string::npos) << where << " is empty";
    EXPECT_EQ(first, 0u) << where << " starts with white space";
    EXPECT_EQ(text.find_last_not_of(" \t\r\n"), text.size() - 1) << where << " ends with white space";
    // What is left after stripping well-formed placeholders must hold no brace. "{count" and "{
    // count }" both fail, since the pattern allows neither an open end nor blanks inside.
    const auto rest = i18n_check::without_placeholders(text);
    EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << where << " has a brace outside a placeholder: " << text;

    const auto& source = english_[key];
    // A plural form is measured against English "other", whatever its own category, because
    // English has no "few" or "many" to compare with.
    const std::string english = source.is_string() ? source.get<std::string>() : source.value("other", std::string());
    auto expected = as_set(placeholders(english));
    auto actual = as_set(placeholders(text));
    // With English "{count} batteries", a "one" form may read "{count} battery" or "one battery":
    // count is erased from both sides and the sets match. Other placeholders stay required, and
    // "other" forms and plain texts must keep count too.
    if (!category.empty() && category != "other") {
      // A singular or dual form may spell the number out instead of showing {count}.
      expected.erase("count");
      actual.erase("count");
    }
    EXPECT_EQ(actual, expected) << where << ": " << text;
  });
}

// No text sends a user of this build to a system it does not run on.
TEST_P(EveryLocale, NamesNoOtherSystem) {
  for_each_text(table_, [&](const std::string& key, const std::string& category, const std::string& text) {
    for (const char* other : {"Windows", "\u0174\u00ed\u00f1\u0111\u00f3\u0175\u0161", "ms-settings"})
      EXPECT_EQ(text.find(other), std::string::npos) << key << category << ": " << text;
  });
}

// A number and its unit never split across lines: a no-break space joins them.
TEST_P(EveryLocale, NumbersStayWithTheirUnits) {
  // Finds a number placeholder or digit, an ordinary space, then a unit. "{value} W" matches and
  // fails the test; with a no-break space it does not match. The last group wants the end of the
  // text or a character that is neither an ASCII letter nor part of a longer UTF-8 sequence, so "5
  // Volts" is not taken for "5 V". The escapes stand in raw strings and are read by the regex
  // engine as single bytes of the UTF-8 text.
  const std::regex split(R"((\{(value|full|design|amount|percent|reported|shown|capacity|health)\}|[0-9]) )"
                         R"((Wh|W|V|%|\xD9\xAA|\xD9\x88\xD8\xA7\xD8\xB7|\xD9\x81\xD9\x88\xD9\x84\xD8\xAA|)"
                         R"(\xD0\x92\xD1\x82|\xD0\x92|\xC5\xB4)([^A-Za-z\x80-\xFF]|$))");
  for_each_text(table_, [&](const std::string& key, const std::string& category, const std::string& text) {
    EXPECT_FALSE(std::regex_search(text, split)) << key << category << ": " << text;
  });
}

// The pseudo-locale is left out: it accents the product name like every other word.
class EveryWrittenLocale : public EveryLocale {};

TEST_P(EveryWrittenLocale, NamesTheProductLikeEnglishDoes) {
  // App texts name the product literally; shell texts are shared by several apps and only
  // name it through {app}.
  for_each_text(table_, [&](const std::string& key, const std::string& category, const std::string& text) {
    if (key.rfind("shell.", 0) == 0) {
      // A literal name here would show the wrong product in another app that shares the text.
      EXPECT_EQ(text.find("Kalvora"), std::string::npos) << key;
    } else if (english_[key].is_string() && english_[key].get<std::string>().find("Kalvora") != std::string::npos) {
      // Checked in one direction only: where the English string has the name, the translation must
      // have it. A name the translation adds, or an English entry that is a plural object, is not
      // compared.
      EXPECT_NE(text.find("Kalvora"), std::string::npos) << key << category;
    }
  });
}

// TEST_P bodies run only through an instantiation, once for each locale in the list.
INSTANTIATE_TEST_SUITE_P(Tables, EveryLocale, ::testing::ValuesIn(kLocales), locale_name);

std::vector<std::string> written_locales() {
  std::vector<std::string> out;
  for (const auto& locale : kLocales) {
    if (locale != "en-XA") out.push_back(locale);
  }
  return out;
}
// The derived fixture is a suite of its own: it reuses the loading in SetUp but not the tests
// written for EveryLocale, so it needs this separate list.
INSTANTIATE_TEST_SUITE_P(Tables, EveryWrittenLocale, ::testing::ValuesIn(written_locales()), locale_name);

TEST(TranslationConventions, PercentSignSitsWhereTheLanguageWantsIt) {
  const std::vector<std::string> keys = {"app.tooltip.percent.charging", "app.tooltip.percent.full",
                                         "app.tooltip.percent.pluggedIn", "app.tooltip.percent.onBattery",
                                         "app.tooltip.percent.unknown"};
  // Each locale lists the spellings it accepts, and one of them found anywhere in the text is
  // enough. "{percent}%" passes for English but fails for German, which wants a space, and for
  // Turkish, which puts the sign first. Locales not listed are not checked here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"de", {"{percent} %", "{percent}\u00a0%"}},
      {"fr", {"{percent} %", "{percent}\u00a0%", "{percent}\u202f%"}},
      {"sv", {"{percent} %", "{percent}\u00a0%"}},
      {"tr", {"%{percent}"}},
      {"en", {"{percent}%"}},
  };
  for (const auto& [locale, accepted] : cases) {
    const auto table = load_table(locale);
    for (const auto& key : keys) {
      const auto text = table[key].get<std::string>();
      bool ok = false;
      for (const auto& form : accepted) ok = ok || text.find(form) != std::string::npos;
      EXPECT_TRUE(ok) << locale << " " << key << ": " << text;
    }
  }
}

TEST(TranslationConventions, ArabicAndUkrainianWriteTheirOwnUnitSymbols) {
  const std::vector<std::pair<std::string, std::string>> units = {
      {"app.unit.wh", "Wh"}, {"app.unit.watts", "W"}, {"app.unit.volts", "V"}};
  for (const auto& locale : kLocales) {
    const auto table = load_table(locale);
    const bool own = locale == "ar" || locale == "uk";
    for (const auto& [key, symbol] : units) {
      // Placeholders go first so that letters in a placeholder's name cannot be mistaken for the
      // unit symbol.
      const auto text = i18n_check::without_placeholders(table[key].get<std::string>());
      if (locale == "en-XA") continue;  // accented by design
      // The Latin symbol must be absent exactly when the locale has its own. A German text with
      // "Wh" gives false == false and passes; a Ukrainian one with "Wh" gives false == true and
      // fails.
      EXPECT_EQ(text.find(symbol) == std::string::npos, own) << locale << " " << key << ": " << text;
    }
  }
}
