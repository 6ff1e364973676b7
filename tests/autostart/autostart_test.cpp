/*
 * Checks autostart against real desktop entry files: how the Exec line is quoted, which state is
 * read back from an entry, what a user's choice changes and what the reconcile step repairs.
 * ShellFixture supplies the entry's path, the app and its log, so a test can compare the file, the
 * stored wish, the log and the events sent after one call. "Run value" in names and log texts
 * means the entry's Exec line here.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "shell/storage/settings_store.hpp"
#include "tests/commands/shell_fixture.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/eventually.hpp"

namespace tolvik {
namespace {

namespace xdg = plat::xdg_autostart;
using kv_test::ShellFixture;

// Creates the parent folders first, as ofstream won't. The stream is a temporary and is closed at
// the end of its statement, so a program written this way can be started right after.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AutostartExec, CommandLineWithSpacesQuotesAndDollarsSurvives) {
  ShellFixture f;
  // Blank, quote, dollar, backslash, percent and backtick all have a meaning in an Exec line or to
  // a shell, so each must be escaped to arrive unchanged.
  const std::string exe = "/tmp/My \"App\" $HOME/a\\b%c `d`/Kalvora";
  const std::string cmd = autostart_command_line(exe).line;
  ASSERT_EQ(write_run_value("Kalvora", cmd), std::nullopt);
  EXPECT_EQ(read_run_value(AutostartRoot::User, "Kalvora"), cmd);
  auto argv = xdg::split_exec(*read_run_value(AutostartRoot::User, "Kalvora"));
  ASSERT_TRUE(argv);
  // The path must come back as one argument although the file escapes it twice: the quote before
  // App gets a backslash for the Exec quoting, and that backslash is doubled for the file's own
  // string escapes.
  EXPECT_EQ(*argv, (std::vector<std::string>{"/usr/bin/env", exe, "--autostart"}));
  // The file itself is a valid desktop entry line, not the raw text.
  EXPECT_NE(kv_test::read_file(f.autostart_entry()).find("Exec=/usr/bin/env \"/tmp/My \\\\\"App\\\\\" \\\\$HOME"),
            std::string::npos);
  // A quote that is never closed gives no argument list at all, not a partial one.
  EXPECT_EQ(xdg::split_exec("\"unterminated"), std::nullopt);
}

// The entry as the desktop starts it: GLib's own loader reads the written file, and its launcher
// starts a real program at each odd install path, which records the arguments it was given.
TEST(AutostartExec, GlibLaunchesTheWrittenEntryForOddPaths) {
  // The names cover percent codes, characters special inside Exec quotes, list and key separators,
  // and text beyond ASCII. The equals sign matters because env reads an argument that contains one
  // as a variable assignment.
  const char* const folders[] = {"plain",       "with blank",  "per%cent",   "50%% done",    "back\\slash",
                                 "quote\"d",    "dollar$HOME", "back`tick`", "single'quote", "semi;colon",
                                 "equals=sign", "ünïcödé",     "%f and %u"};
  for (const char* folder : folders) {
    ShellFixture f;
    f.make_shell();
    const auto exe = f.root / "opt" / folder / "Kalvora";
    const auto seen = f.root / "seen";
    // A shell script takes the program's place and writes its own path and each argument on a line
    // of its own. printf gets them as data, so percent signs and backslashes print as they are.
    write(exe, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + seen.string() + "\"\n");
    // Without the execute permission the launch would fail whatever the entry says.
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    f.app.exe = exe.string();
    auto out = apply_autostart(f.app, true, "settings");
    ASSERT_TRUE(out.ok()) << folder << ": " << out.error;
    EXPECT_TRUE(out.on) << folder;

    // GLib answers null for an entry it can't load, so the assertion stops the test before the
    // launch uses the pointer.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(f.autostart_entry().c_str());
    ASSERT_NE(info, nullptr) << folder << " was not accepted:\n" << kv_test::read_file(f.autostart_entry());
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << folder << ": " << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(info);
    // The launch returns without waiting for the script, so the output is polled. A path split at
    // a blank would show up as extra lines, a lost escape as a changed first line.
    EXPECT_TRUE(kvtest::eventually([&] { return kv_test::read_file(seen) == exe.string() + "\n--autostart\n"; }))
        << folder << " started as:\n"
        << kv_test::read_file(seen);
  }
}

// Where no line could start the program, nothing claims that autostart is on.
TEST(AutostartExec, PathsWithoutAWorkingLineAreRefusedAndReported) {
  // The first two join an equals sign with a percent or a backslash: the env prefix seen in the
  // first test can't help there, since env would take the path for an assignment. The others hold
  // a line break and bytes that are not UTF-8.
  for (const std::string& exe : {std::string("/opt/a=b%c/Kalvora"), std::string("/opt/a=b\\c/Kalvora"),
                                 std::string("/opt/new\nline/Kalvora"), std::string("/opt/\xff\xfe/Kalvora")}) {
    ShellFixture f;
    Shell& shell = f.make_shell();
    f.app.exe = exe;
    EXPECT_FALSE(autostart_command_line(exe).ok()) << exe;
    auto out = apply_autostart(f.app, true, "settings");
    EXPECT_FALSE(out.ok()) << exe;
    EXPECT_FALSE(out.on) << exe;
    EXPECT_NE(out.error.find("no autostart entry can start"), std::string::npos) << out.error;
    // The state is read from the entry itself, so this also shows that the refused call left no
    // enabled entry behind.
    EXPECT_EQ(read_autostart_state("Kalvora"), AutostartState::Off) << exe;
    EXPECT_NE(f.log().find("autostart: no autostart entry can start"), std::string::npos) << f.log();
    // The wish is stored although the call failed: it records what the user chose, not what the
    // entry says.
    EXPECT_EQ(settings_get(*shell.settings, kAutostartWantedKey), nlohmann::json(true));
  }
}

// Without $HOME the entry goes where the platform's home lookup says (the passwd entry), never
// below "/" (a folder of the whole machine).
TEST(AutostartEntry, FolderFollowsThePlatformsHomeLookup) {
  // XDG_CONFIG_HOME has to go too, as it would name the config folder before the home lookup is
  // asked.
  kvtest::EnvScope env{{"HOME", nullptr}, {"XDG_CONFIG_HOME", nullptr}};
  auto home = plat::home_dir();
  ASSERT_TRUE(home);
  EXPECT_NE(*home, "/");
  EXPECT_EQ(xdg::user_dir(), *home / ".config" / "autostart");
}

TEST(AutostartState, DerivedFromTheEntry) {
  ShellFixture f;
  // An entry that is present but switched off, by Hidden or by the GNOME key, is told apart from
  // no usable entry. A missing Exec counts as Off, and the GNOME key set to true changes nothing.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    AutostartState want;
  } cases[] = {
      {"no entry", std::nullopt, AutostartState::Off},
      {"entry without Exec", "[Desktop Entry]\nType=Application\n", AutostartState::Off},
      {"enabled entry", "[Desktop Entry]\nExec=/x --autostart\n", AutostartState::On},
      {"Hidden", "[Desktop Entry]\nExec=/x --autostart\nHidden=true\n", AutostartState::DisabledInWindows},
      {"GNOME switch off", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n",
       AutostartState::DisabledInWindows},
      {"GNOME switch on", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=true\n", AutostartState::On},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the previous entry has to go first. Removing a file that
    // isn't there is no error, which covers the first case.
    std::filesystem::remove(f.autostart_entry());
    if (c.file) write(f.autostart_entry(), *c.file);
    EXPECT_EQ(read_autostart_state("Kalvora"), c.want) << c.name;
  }
  EXPECT_EQ(autostart_state_json(AutostartState::DisabledInWindows), "disabledInWindows");
}

TEST(AutostartApply, EnableOverADisabledEntryTurnsItOnAndKeepsOtherKeys) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  // Both off switches are set at once, so clearing just one of them would leave the entry disabled
  // and fail the test.
  write(f.autostart_entry(),
        "[Desktop Entry]\nComment=mine\nExec=/old\nHidden=true\nX-GNOME-Autostart-enabled=false\n");
  auto out = apply_autostart(f.app, true, "tray");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_TRUE(out.on);
  EXPECT_EQ(read_autostart_state("Kalvora"), AutostartState::On);
  // The old Exec is replaced by the line for the current program, while the Comment key below
  // survives: the entry is edited rather than written anew.
  EXPECT_EQ(read_run_value(AutostartRoot::User, "Kalvora"), autostart_command_line(f.app.exe).line);
  EXPECT_NE(kv_test::read_file(f.autostart_entry()).find("Comment=mine"), std::string::npos);
  EXPECT_EQ(settings_get(*shell.settings, kAutostartWantedKey), nlohmann::json(true));
  EXPECT_EQ(f.app.payloads("tolvik://autostart"), (std::vector<fw::Json>{true}));
  EXPECT_NE(f.log().find("autostart: user set on -> on"), std::string::npos);
}

TEST(AutostartApply, DisableWithoutAnEntrySucceeds) {
  ShellFixture f;
  f.make_shell();
  auto out = apply_autostart(f.app, false, "settings");
  // The wanted state already holds, so a missing entry is no failure.
  EXPECT_TRUE(out.ok());
  EXPECT_FALSE(out.on);
  EXPECT_NE(f.log().find("autostart: user set off -> off"), std::string::npos);
}

TEST(AutostartApply, FailureKeepsTheWishAndSendsNothing) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  // A plain file sits where the autostart folder belongs, so no entry can be created below it.
  // Unlike removed permissions, this also stops a test run as root.
  write(f.root / "config" / "autostart", "not a folder");
  auto out = apply_autostart(f.app, true, "settings");
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(settings_get(*shell.settings, kAutostartWantedKey), nlohmann::json(true));
  // No event goes out, so listeners are not told of a change that did not happen.
  EXPECT_TRUE(f.app.payloads("tolvik://autostart").empty());
  EXPECT_NE(f.log().find("autostart: " + out.error), std::string::npos);
}

TEST(AutostartReconcile, RepairsAndLogs) {
  // An empty wish means the key was never stored, which is not the same as false. want_log need
  // only occur somewhere in the log, and want_wish is the value expected in the settings
  // afterwards.
  struct Case {
    const char* name;
    std::optional<bool> wish;
    std::optional<std::string> user_entry;
    bool machine_entry;
    std::string want_log;
    std::optional<bool> want_wish;
  };
  const std::string expected = autostart_command_line("/opt/Kal vora/bin/Kalvora").line;
  // With no stored wish, an enabled entry is taken as the wish and true is stored. In "not wanted"
  // the log still ends in (on), because the entry is left in place and only reported.
  const Case cases[] = {
      {"stale value", true, "[Desktop Entry]\nExec=\"/old path\" --autostart\n", false,
       "autostart: fixed a stale Run value (\"\\\"/old path\\\" --autostart\" -> " + expected + ")", true},
      {"missing value", true, std::nullopt, false,
       "autostart: restored the missing Run value (\"\" -> " + expected + ")", true},
      {"disabled in the system", true, "[Desktop Entry]\nExec=/old\nHidden=true\n", false,
       "autostart: disabled by the user in Windows; left off", true},
      {"machine-wide and missing", true, std::nullopt, true,
       "autostart: found a machine-wide Run value (tried to remove it); restored the missing Run value (\"\" -> " +
           expected + ")",
       true},
      {"no wish, entry present", std::nullopt, "[Desktop Entry]\nExec=" + expected + "\n", false, "autostart: ok (on)",
       true},
      {"not wanted", false, "[Desktop Entry]\nExec=/old\n", false, "autostart: off by user choice (on)", false},
  };
  for (const auto& c : cases) {
    ShellFixture f;
    Shell& shell = f.make_shell(2);
    if (c.wish) settings_set(*shell.settings, kAutostartWantedKey, *c.wish);
    if (c.user_entry) write(f.autostart_entry(), *c.user_entry);
    auto machine = f.root / "etc-xdg" / "autostart" / "Kalvora.desktop";
    if (c.machine_entry) write(machine, "[Desktop Entry]\nExec=/usr/bin/kalvora\n");
    std::string before = c.user_entry ? *c.user_entry : "";
    reconcile_autostart(f.app);
    EXPECT_NE(f.log().find(c.want_log), std::string::npos) << c.name << "\n" << f.log();
    EXPECT_EQ(settings_get(*shell.settings, kAutostartWantedKey), nlohmann::json(*c.want_wish)) << c.name;
    // Holds for every case: the machine-wide entry is removed where there was one and is not
    // created where there was none.
    EXPECT_FALSE(std::filesystem::exists(machine)) << c.name;
    // In these two cases the entry must stay byte for byte as it was, so a choice made in the
    // system or in the app is not overwritten.
    if (std::string(c.name) == "disabled in the system" || std::string(c.name) == "not wanted") {
      EXPECT_EQ(kv_test::read_file(f.autostart_entry()), before) << c.name;
    }
    // The repair sends no autostart event, unlike a change the user makes through apply_autostart.
    EXPECT_TRUE(f.app.payloads("tolvik://autostart").empty()) << c.name;
  }
}

}  // namespace
}  // namespace tolvik
