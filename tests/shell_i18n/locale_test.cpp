/*
 * Checks how language tags, the user's setting and the locale variables of the system lead to one
 * supported language code. A tag is normalized first; resolving then tries the setting, after it
 * the system languages in order, and ends at English. Since the results depend on environment
 * variables, the tests that read them pin them through EnvScope, where nullptr stands for a
 * variable that is absent.
 */
#include "shell/i18n/locale.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;

using kvtest::EnvScope;

TEST(NormalizeLocale, MapsTagsOntoSupportedCodes) {
  EnvScope env{{"TOLVIK_PSEUDO_LOCALE", nullptr}};
  struct Case {
    const char* tag;
    const char* expected;  // nullptr = none
  };
  // Blanks around a tag, a no-break space included, are dropped, and case and the choice of "_" or
  // "-" do not matter. For Chinese, Hant or one of the regions TW, HK and MO gives zh-Hant, even
  // against an explicit Hans as in zh-Hans-HK; the other rows give zh-Hans. Any Portuguese here
  // becomes pt-BR, and the old code "in" becomes id. Unknown regions are ignored, but en-XA is
  // refused rather than read as en.
  const Case cases[] = {
      {"de_DE", "de"},
      {" fr ", "fr"},
      {"\xC2\xA0"
       "fr\t",
       "fr"},
      {"EN-us", "en"},
      {"zh_TW", "zh-Hant"},
      {"zh-Hant-TW", "zh-Hant"},
      {"zh-MO", "zh-Hant"},
      {"zh-HK", "zh-Hant"},
      {"zh-Hans-HK", "zh-Hant"},
      {"zh", "zh-Hans"},
      {"zh-CN", "zh-Hans"},
      {"zh-SG", "zh-Hans"},
      {"ZH-hant", "zh-Hant"},
      {"PT-br", "pt-BR"},
      {"pt", "pt-BR"},
      {"pt-PT", "pt-BR"},
      {"in-ID", "id"},
      {"de-AT", "de"},
      {"sv-FI", "sv"},
      {"en-GB", "en"},
      {"ar-EG", "ar"},
      {"uk-UA", "uk"},
      {"", nullptr},
      {"-", nullptr},
      {"   ", nullptr},
      {"nb-NO", nullptr},
      {"fil-PH", nullptr},
      {"sr-Latn-RS", nullptr},
      {"en-XA", nullptr},
      {"en-xa", nullptr},
      {"C", nullptr},
      {"-de", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_locale(c.tag);
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.tag;
    } else {
      EXPECT_FALSE(got.has_value()) << c.tag << " -> " << got.value_or("");
    }
  }
}

TEST(PseudoLocale, OnlyExactlyOneTurnsItOn) {
  // The value is compared as it stands: " 1" is not trimmed and "true" is not understood.
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {" 1", false}, {"true", false}, {"", false}, {"\xFF", false}};
  for (const auto& [value, on] : cases) {
    EnvScope env{{"TOLVIK_PSEUDO_LOCALE", value}};
    EXPECT_EQ(pseudo_locale_enabled(), on) << value;
    EXPECT_EQ(normalize_locale("EN-xa").has_value(), on) << value;
    // Turning the variable on adds exactly one locale, and it does so at the next call, since the
    // loop changes the value within one process.
    EXPECT_EQ(supported_locales().size(), on ? 21u : 20u);
  }
  EnvScope env{{"TOLVIK_PSEUDO_LOCALE", "1"}};
  EXPECT_EQ(normalize_locale("en-xa"), "en-XA");
  EXPECT_EQ(supported_locales().back(), "en-XA");
  EXPECT_EQ(supported_locales().front(), "en");
}

TEST(SystemLanguages, ReadTheLocaleVariablesInOrder) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang;
    std::vector<std::string> expected;
    const char* resolved;
  };
  // LC_ALL goes before LC_MESSAGES and LANG, and an empty value is passed over. LANGUAGE comes
  // ahead of them: "nb_NO:de_DE.UTF-8::fr" with LANG en_US.UTF-8 gives nb_NO, de_DE, fr, en_US,
  // without the encoding and the empty part, and resolves to de because nb is not supported. If
  // the deciding locale is C or POSIX, LANGUAGE is ignored and the list is just en.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "zh_TW.UTF-8", {"zh_TW"}, "zh-Hant"},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8@euro", {"de_DE"}, "de"},
      {"nb_NO:de_DE.UTF-8::fr", nullptr, nullptr, "en_US.UTF-8", {"nb_NO", "de_DE", "fr", "en_US"}, "de"},
      {nullptr, "fr_FR.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8", {"fr_FR"}, "fr"},
      {nullptr, "", "es_ES.UTF-8", "de_DE.UTF-8", {"es_ES"}, "es"},
      {"de", "C.UTF-8", nullptr, nullptr, {"en"}, "en"},
      {"de:fr", nullptr, nullptr, "POSIX", {"en"}, "en"},
      {nullptr, nullptr, nullptr, "nb_NO.UTF-8", {"nb_NO"}, "en"},
      {nullptr, nullptr, nullptr, nullptr, {}, "en"},
      {nullptr, nullptr, nullptr, "\xFF\xFE", {}, "en"},
  };
  for (const auto& c : cases) {
    // Sets all four for each row, so nothing from the machine running the test leaks in.
    EnvScope env{{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
    EXPECT_EQ(system_languages(), c.expected) << (c.lang ? c.lang : "-");
    EXPECT_EQ(resolve_language(""), c.resolved);
  }
}

TEST(ResolveLanguage, SettingFirstThenTheSystem) {
  // An unsupported setting does not end the search: xx and nb-NO are skipped and de-DE matches.
  EXPECT_EQ(resolve_language("xx", {"nb-NO", "de-DE"}), "de");
  EXPECT_EQ(resolve_language("", {"nb-NO", "fil"}), "en");
  EXPECT_EQ(resolve_language("pt_PT", {"de-DE"}), "pt-BR");
  // A blank setting counts as none.
  EXPECT_EQ(resolve_language("  ", {"ja-JP"}), "ja");
  EXPECT_EQ(first_supported_language({}), "en");
}

TEST(LocaleUrlPrefix, LowerCaseCodeExceptEnglish) {
  EXPECT_EQ(locale_url_prefix("en"), "");
  // The pseudo locale shares the English pages, so it gets no prefix of its own.
  EXPECT_EQ(locale_url_prefix("en-XA"), "");
  EXPECT_EQ(locale_url_prefix("zh-Hans"), "/zh-hans");
  EXPECT_EQ(locale_url_prefix("pt-BR"), "/pt-br");
  EXPECT_EQ(locale_url_prefix("de"), "/de");
}
