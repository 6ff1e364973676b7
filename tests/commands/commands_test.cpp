/*
 * Drives the shell's commands the way the page does: invoke() hands a name and JSON arguments to
 * the dispatcher and waits for the reply, then the test looks at the reply and at the traces left
 * in the settings, the consent, the fake app and the log. ShellFixture supplies the fake app and a
 * private data folder, and make_shell has to run before the first command. The chosen language
 * belongs to the whole process and not to a fixture, so tests that change it set it back to
 * English before they end.
 */
#include <gtest/gtest.h>

#include <future>

#include "shell/autostart.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/i18n/locale.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/storage/load_with_backup.hpp"
#include "shell/storage/settings_store.hpp"
#include "tests/commands/shell_fixture.hpp"
#include "tests/support/page_reply.hpp"

namespace tolvik {
namespace {

using kv_test::ShellFixture;

// When ok is false, value holds the error text instead of a result.
struct Reply {
  bool ok = false;
  fw::Json value;  // exactly what the page receives, key order included
};

// Calls the dispatcher and blocks until the page's reply arrives, on whichever thread it is given.
// The promise is shared because a std::promise can't be copied, while the callback that holds it
// may be. A command must answer exactly once: with no answer get() waits forever, and a second one
// makes set_value throw.
Reply invoke(fw::AppHandle& app, const std::string& name, fw::Json args) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  fw::Invoke call;
  call.command = name;
  call.args = std::move(args);
  handle_shell_command(app, call, kvtest::page_reply([promise](bool ok, const fw::Json& v) {
                         promise->set_value({ok, v});
                       }));
  return future.get();
}

// Lists the keys in the order the object holds them; fw::Json keeps the order of insertion, so
// this is the order the page sees.
std::vector<std::string> keys_of(const fw::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Missing, null and wrongly typed arguments are all refused, and the message must name both the
// command and the argument in backquotes. The checks after the loop prove that a command looks at
// its arguments before it acts: no setting, consent or opened link may be left from any case.
TEST(Commands, ArgumentErrorsComeBeforeAnyEffect) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  // A braced list whose items are all pairs starting with a string becomes a JSON object, so
  // {{"key", 3}, {"value", true}} is an object with two keys. arg is the argument the error has to
  // name.
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* arg;
  } cases[] = {
      {"set_setting", {{"key", "notifyAt80"}}, "value"},
      {"set_setting", {{"key", 3}, {"value", true}}, "key"},
      {"accept_consent", {{"consentText", "x"}}, "autostart"},
      {"accept_consent", {{"autostart", true}, {"locale", 5}}, "locale"},
      {"set_language", {{"lang", nullptr}}, "lang"},
      {"open_url", nlohmann::json::object(), "url"},
      {"set_autostart", {{"enabled", "yes"}}, "enabled"},
      {"track", {{"event", 1}}, "event"},
  };
  for (const auto& c : cases) {
    Reply r = invoke(f.app, c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.value.get<std::string>().find(std::string("`") + c.arg + "`"), std::string::npos) << r.value;
    EXPECT_NE(r.value.get<std::string>().find(c.name), std::string::npos) << r.value;
  }
  EXPECT_TRUE(settings_snapshot(*shell.settings).empty());
  EXPECT_FALSE(stored_consent(*shell.consent));
  EXPECT_TRUE(f.app.opened.empty());
  // Command names are matched by exact case: "info" exists, "Info" does not.
  EXPECT_FALSE(invoke(f.app, "Info", nlohmann::json::object()).ok);
}

TEST(Commands, OpenUrlTakesOnlyHttpsLinksWithAHost) {
  ShellFixture f;
  f.make_shell();
  const char* refused[] = {"http://example.com",
                           "javascript:alert(1)",
                           "HTTPS://example.com",
                           "Https://example.com",
                           "https:/x",
                           "https://",
                           "https:///path",
                           "https://a b.com",
                           "https://example.com/\npath",
                           "https://exa\tmple.com",
                           "https://@/",
                           "",
                           "https://host:80x/",
                           "https://host:99999/",
                           "https://exa%6dple.com/"};
  for (const char* url : refused) {
    Reply r = invoke(f.app, "open_url", {{"url", url}});
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value, "only https links") << url;
  }
  EXPECT_TRUE(f.app.opened.empty());
  Reply ok = invoke(f.app, "open_url", {{"url", "https://kalvora.tolvik.com/de/terms/"}});
  EXPECT_TRUE(ok.ok);
  // The opener receives the link exactly as the page sent it.
  EXPECT_EQ(f.app.opened, (std::vector<std::string>{"https://kalvora.tolvik.com/de/terms/"}));
  // A failure of the opener itself reaches the page in the opener's own words, so it can be told
  // from a refused link.
  f.app.open_error = "no handler for https";
  EXPECT_EQ(invoke(f.app, "open_url", {{"url", "https://a.example"}}).value, "no handler for https");
}

// Only keys that start with "shell." in that exact case are reserved. "Shell.language", "shell"
// and "shellx" look similar but are ordinary keys, and the page may write them.
TEST(Commands, SetSettingGuardsShellKeysOnly) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  EXPECT_EQ(invoke(f.app, "set_setting", {{"key", "shell.language"}, {"value", "de"}}).value, "reserved key");
  for (const char* key : {"Shell.language", "shell", "shellx", "notifyAt80"})
    EXPECT_TRUE(invoke(f.app, "set_setting", {{"key", key}, {"value", nullptr}}).ok) << key;
  EXPECT_FALSE(settings_get(*shell.settings, "shell.language"));
  // A stored null is a value of its own here, while a key that was never set gives an empty
  // optional. The page can't see the difference, since get_setting answers null for both.
  EXPECT_EQ(settings_get(*shell.settings, "shellx"), nlohmann::json(nullptr));
  invoke(f.app, "set_setting", {{"key", "notifyAt80"}, {"value", true}});
  EXPECT_EQ(invoke(f.app, "get_setting", {{"key", "notifyAt80"}}).value, true);
  EXPECT_EQ(invoke(f.app, "get_setting", {{"key", "never"}}).value, nullptr);
  auto emitted = f.app.payloads("tolvik://setting");
  EXPECT_EQ(emitted.back(), (nlohmann::json{{"key", "notifyAt80"}, {"value", true}}));
}

// A name starts with a lower-case ASCII letter, goes on with such letters, digits or underscores
// and is 2 to 48 characters long. The third accepted name has exactly 48 characters and the last
// refused one 49. The name with \xC3\xA4 is a letter in UTF-8, but not an ASCII one.
TEST(Commands, TrackChecksTheEventName) {
  ShellFixture f;
  f.make_shell();
  for (const char* ok : {"ab", "tab_open2", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefgh"})
    EXPECT_TRUE(invoke(f.app, "track", {{"event", ok}}).ok) << ok;
  for (const char* bad : {"a", "Tab", "1ab", "tab-open", "tab open", "t\xC3\xA4", ""})
    EXPECT_EQ(invoke(f.app, "track", {{"event", bad}}).value, "bad event name") << bad;
  EXPECT_EQ(invoke(f.app, "track", {{"event", std::string(49, 'a')}}).value, "bad event name");
}

TEST(Commands, SetLanguageRefusesUnknownCodesAndChangesNothing) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  EXPECT_EQ(invoke(f.app, "set_language", {{"lang", "xx"}}).value, "unsupported language");
  EXPECT_FALSE(settings_get(*shell.settings, "shell.language"));
  // Blanks around the code are trimmed before it is looked up, and the trimmed "de" is what gets
  // stored.
  Reply r = invoke(f.app, "set_language", {{"lang", "  de "}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(settings_get(*shell.settings, "shell.language"), nlohmann::json("de"));
  EXPECT_EQ(r.value["locale"], "de");
  EXPECT_EQ(r.value["termsUrl"], "https://kalvora.tolvik.com/de/terms/");
  EXPECT_NE(f.log().find("language: chosen -> de"), std::string::npos);
  // A blank code is not an error: it returns the choice to the system's language, and
  // languageSetting becomes empty.
  Reply sys = invoke(f.app, "set_language", {{"lang", " "}});
  ASSERT_TRUE(sys.ok);
  EXPECT_EQ(sys.value["languageSetting"], "");
  EXPECT_NE(f.log().find("language: system default -> de"), std::string::npos);  // LANG=de_DE
  // One event for "de" and one for the system default; the refused "xx" sent none.
  EXPECT_EQ(f.app.payloads("tolvik://language").size(), 2u);
  // translate() takes no app, so its language outlives this fixture. Later tests, such as
  // GoldenJson with its "locale":"en", depend on English being back.
  invoke(f.app, "set_language", {{"lang", "en"}});
}

// The sharing status's detail is shown on the page; after a language change it is in the new one.
TEST(Commands, SetLanguageWritesTheSharingDetailInTheNewLanguage) {
  // Static, because each asset entry keeps only a pointer and a size; the bytes have to outlive
  // the table that points to them.
  static constexpr std::string_view kEn = R"({"shell.sdk.startFailedDetail":"Could not start: {error}"})";
  static constexpr std::string_view kDe = R"({"shell.sdk.startFailedDetail":"Start fehlgeschlagen: {error}"})";
  auto entry = [](std::string_view path, std::string_view bytes) {
    return config::AssetEntry{path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false};
  };
  ShellFixture f;
  // Replaces the real tables before the shell is made, so both languages hold just this one text.
  f.app.ctx.assets = config::AssetTable({entry("/i18n/en.json", kEn), entry("/i18n/de.json", kDe)}, {});
  Shell& shell = f.make_shell();
  ASSERT_TRUE(invoke(f.app, "set_language", {{"lang", "en"}}).ok);
  const TranslationParams params{{"error", "disk full"}};
  // The detail is stored as a key and its parameters, with a function to translate them. A
  // finished sentence could not be put into another language later.
  set_translated_sharing_state_for(shell.sharing, shell.sharing.generation.load(), "error",
                                   TranslatedDetail{"shell.sdk.startFailedDetail", params},
                                   [](const TranslatedDetail& d) { return translate_with(d.key, d.params); });
  EXPECT_EQ(sdk_info(shell.sharing).detail, "Could not start: disk full");
  Reply r = invoke(f.app, "set_language", {{"lang", "de"}});
  ASSERT_TRUE(r.ok) << r.value;
  // The reply to set_language must already carry the new text, not only the next info.
  EXPECT_EQ(r.value["sdk"]["detail"], "Start fehlgeschlagen: disk full");
  EXPECT_EQ(invoke(f.app, "info", fw::Json::object()).value["sdk"]["detail"], "Start fehlgeschlagen: disk full");
  invoke(f.app, "set_language", {{"lang", "en"}});
}

// The text the page receives from `info`; the reply path must not reorder the record.
std::string info_with(std::optional<std::uint32_t> consent_version) {
  ShellFixture f;
  f.make_shell(consent_version);
  Reply r = invoke(f.app, "info", fw::Json::object());
  EXPECT_TRUE(r.ok);
  // Compared as text, because key order is part of what is checked.
  EXPECT_EQ(r.value.dump(), build_shell_info(f.app).dump());
  return r.value.dump();
}

// Pins the whole record byte for byte, with no consent, the current one and an outdated one. A
// consent of version 1 is shown as null, since the app now asks for version 2.
TEST(ShellInfo, GoldenJson) {
  unsetenv("TOLVIK_PSEUDO_LOCALE");
  const std::string locales =
      R"(["en","de","fr","es","pt-BR","it","ja","pl","tr","id","nl","ko","zh-Hans","zh-Hant","vi","th","ar","hi","uk","sv"])";
  // Only two parts vary: the consent, passed in, and the system's languages, which depend on the
  // machine and are therefore asked for instead of written out. env has to stay alive during that
  // call, as it sets LANG.
  auto golden = [&](const std::string& consent) {
    ShellFixture env;  // the same LANG as the shell under test
    return R"({"appId":"kalvora","appName":"Kalvora","version":"0.3.5","consentVersion":2,"consent":)" + consent +
           R"(,"autostart":false,"autostartState":"off","sdk":{"integrated":false,)"
           R"("state":"off","detail":null,"owner":null,"deviceId":null,"nativeVersion":null,"running":false},)"
           R"("termsUrl":"https://kalvora.tolvik.com/terms/","privacyUrl":"https://kalvora.tolvik.com/privacy/",)"
           R"("locale":"en","languageSetting":"","systemLocale":"de","systemLanguages":)" +
           nlohmann::json(system_languages()).dump() + R"(,"rtl":false,"locales":)" + locales + "}";
  };
  EXPECT_EQ(info_with(std::nullopt), golden("null"));
  EXPECT_EQ(info_with(2), golden(R"({"version":2,"acceptedAt":1700000000})"));
  EXPECT_EQ(info_with(1), golden("null"));
}

// info, set_language and accept_consent all answer with the full record, so their keys are
// compared with those of info. The count of 16 catches a key added or lost in all of them at once.
TEST(ShellInfo, EveryReplyOfTheRecordKeepsItsKeyOrder) {
  ShellFixture f;
  f.make_shell();
  const auto order = keys_of(invoke(f.app, "info", fw::Json::object()).value);
  ASSERT_EQ(order.size(), 16u);
  EXPECT_EQ(order.front(), "appId");
  EXPECT_EQ(keys_of(invoke(f.app, "set_language", {{"lang", "fr"}}).value), order);
  Reply accepted = invoke(f.app, "accept_consent", {{"autostart", false}});
  EXPECT_EQ(keys_of(accepted.value), order);
  // The stored consent also has a locale and perhaps a text; the page gets only these two fields.
  EXPECT_EQ(keys_of(accepted.value["consent"]), (std::vector<std::string>{"version", "acceptedAt"}));
  EXPECT_EQ(keys_of(accepted.value["sdk"]), (std::vector<std::string>{"integrated", "state", "detail", "owner",
                                                                      "deviceId", "nativeVersion", "running"}));
  invoke(f.app, "set_language", {{"lang", "en"}});
}

// Starts from an older consent, accepts the current one, revokes it and then loads the data as the
// next start would. Consent can sit in its own file, in the settings and in a backup of each, and
// a copy missed by the revocation could bring it back.
TEST(Consent, AcceptThenRevokeLeavesNoConsentAnywhere) {
  std::filesystem::path data;
  {
    ShellFixture f;
    Shell& shell = f.make_shell(1);
    // Stored before accepting, so that there is an earlier wish that disagrees with the call's
    // autostart of true.
    settings_set(*shell.settings, kAutostartWantedKey, false);
    Reply r = invoke(f.app, "accept_consent", {{"autostart", true}, {"consentText", "  "}, {"locale", "de-DE"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["consent"]["version"], 2);
    auto record = stored_consent(*shell.consent);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->locale, "de-DE");
    EXPECT_FALSE(record->text);  // a blank text is not kept
    EXPECT_FALSE(settings_get(*shell.settings, "shell.consentText"));
    EXPECT_TRUE(std::filesystem::exists(f.data / "consent.json"));
    EXPECT_TRUE(std::filesystem::exists(f.data / "consent.bak.json"));
    // The wish stored under the older consent wins over the call's autostart.
    EXPECT_EQ(r.value["autostartState"], "off");
    settings_save(*shell.settings);
    // Makes the settings backup by hand, so that the revocation certainly has one to clean.
    std::filesystem::copy_file(f.data / "settings.json", f.data / "settings.bak.json");

    Reply revoked = invoke(f.app, "revoke_consent", nlohmann::json::object());
    ASSERT_TRUE(revoked.ok);
    // Exactly one event and one refresh for each change, in this order.
    EXPECT_EQ(f.app.payloads("tolvik://consent"), (std::vector<fw::Json>{true, false}));
    EXPECT_EQ(f.refreshes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(stored_consent(*shell.consent));

    // What the next start would load: nothing from any copy.
    EXPECT_FALSE(std::filesystem::exists(f.data / "consent.json"));
    EXPECT_FALSE(std::filesystem::exists(f.data / "consent.bak.json"));
    auto settings = load_settings_with_backup(f.data / "settings.json");
    EXPECT_EQ(settings.value.count("shell.consent"), 0u);
    // The closing quote limits the search to the key "shell.consent" itself; "shell.consentText"
    // would not match.
    EXPECT_EQ(kv_test::read_file(f.data / "settings.bak.json").find("shell.consent\""), std::string::npos);
    auto consent = load_consent_with_backup(f.data / "consent.json");
    EXPECT_FALSE(consent.value);
    // Consent can also be taken over from the settings, so this path must come up empty as well.
    auto migrated = migrate_consent_from_settings(settings.value, f.data / "consent.json", std::nullopt);
    EXPECT_FALSE(migrated.record);
  }
}

// Declining exits with code 0, as an ordinary end, and writes neither file, so the next start
// finds no answer at all.
TEST(Consent, DeclineEndsTheAppAndStoresNothing) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  EXPECT_TRUE(invoke(f.app, "decline", nlohmann::json::object()).ok);
  EXPECT_EQ(f.app.exits, (std::vector<int>{0}));
  EXPECT_TRUE(settings_snapshot(*shell.settings).empty());
  EXPECT_FALSE(std::filesystem::exists(f.data / "consent.json"));
  EXPECT_FALSE(std::filesystem::exists(f.data / "settings.json"));
}

// Without GNOME Software or KDE Discover the answer says what to do instead; nothing is handed
// to the link opener (which would only refuse a non-https address).
TEST(Commands, OpenInstalledAppsWithoutASoftwareManagerSaysWhatToDo) {
  // With one of these programs installed the command would have something to open, and the answer
  // checked below would not come.
  for (const char* manager : {"/usr/bin/gnome-software", "/usr/bin/plasma-discover"})
    if (std::filesystem::exists(manager)) GTEST_SKIP() << manager << " is installed here";
  ShellFixture f;
  f.make_shell();
  Reply r = invoke(f.app, "open_installed_apps", nlohmann::json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, translate("shell.error.noSoftwareManager"));
  EXPECT_TRUE(f.app.opened.empty());
}

TEST(Commands, UninstallWithoutTheUninstallerKeepsRunning) {
  ShellFixture f;
  f.make_shell();
  // Points the app at a folder inside the fixture that holds no uninstaller, so that nothing on
  // the real machine can be found and run.
  f.app.exe = (f.root / "bin" / "Kalvora").string();
  Reply r = invoke(f.app, "uninstall", nlohmann::json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, translate("shell.error.noUninstaller"));
  // The app may exit only once the uninstaller has been found; the quit after it shows that the
  // shell still answers commands.
  EXPECT_TRUE(f.app.exits.empty());
  EXPECT_TRUE(invoke(f.app, "quit", nlohmann::json::object()).ok);
  EXPECT_EQ(f.app.exits, (std::vector<int>{0}));
}

// With the settings file unable to take a change (its temporary file is a folder), every command
// that saves answers the error, names the file but not the user's folders, and changes nothing.
TEST(Commands, FailedSavesAnswerTheErrorAndChangeNothing) {
  ShellFixture f;
  Shell& shell = f.make_shell(2);
  // settings_set returns an error when it fails, so false means that the value was saved.
  ASSERT_FALSE(settings_set(*shell.settings, "notifyAt80", false));
  const std::string settings_before = kv_test::read_file(f.data / "settings.json");
  // The "x" inside keeps the folder from being empty, so a plain remove can't clear it out of the
  // way.
  std::filesystem::create_directories(f.data / "settings.tmp" / "x");
  struct Case {
    const char* name;
    nlohmann::json args;
  } cases[] = {
      {"set_setting", {{"key", "notifyAt80"}, {"value", true}}},
      {"set_language", {{"lang", "de"}}},
      {"set_autostart", {{"enabled", true}}},
      {"revoke_consent", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    Reply r = invoke(f.app, c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name << ": " << r.value;
    // get<std::string>() throws on any other type, so this has to stop the test first.
    ASSERT_TRUE(r.value.is_string()) << c.name;
    EXPECT_NE(r.value.get<std::string>().find("settings.tmp"), std::string::npos) << c.name << ": " << r.value;
    EXPECT_EQ(r.value.get<std::string>().find(f.root.string()), std::string::npos) << c.name << ": " << r.value;
  }
  // The value in memory must be the old one too: a change that could not be saved is not kept
  // until the next restart either.
  EXPECT_EQ(settings_get(*shell.settings, "notifyAt80"), nlohmann::json(false));
  EXPECT_FALSE(settings_get(*shell.settings, "shell.language"));
  EXPECT_FALSE(settings_get(*shell.settings, kAutostartWantedKey));
  EXPECT_EQ(kv_test::read_file(f.data / "settings.json"), settings_before);
  // No start entry may appear for a wish that could not be stored, or the system and the settings
  // would disagree.
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry()));
  // The revocation did not happen: still consented, and nobody was told otherwise.
  EXPECT_TRUE(current_consent(*shell.consent));
  EXPECT_TRUE(f.app.payloads("tolvik://consent").empty());
  EXPECT_TRUE(f.app.payloads("tolvik://setting").empty());
  EXPECT_TRUE(f.refreshes.empty());
  EXPECT_NE(f.log().find("consent: couldn't revoke ("), std::string::npos) << f.log();
}

}  // namespace
}  // namespace tolvik
