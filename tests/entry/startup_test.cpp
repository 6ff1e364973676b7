/*
 * Checks what the process decides from its command line at start-up, and the values it stores only
 * once. The parsing functions take their arguments as plain lists or text, so the tables can try
 * many inputs within one process. The stored values are shared by the whole process and keep what
 * was set first, so the last test needs them unset when it begins.
 */
#include "shell/crash/crash_context.hpp"
#include "shell/startup/application_identifier.hpp"
#include "shell/startup/process_cells.hpp"
#include "shell/startup/startup_mode.hpp"

#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/build_settings.hpp"

namespace {

using tolvik::StartupMode;
using Kind = StartupMode::Kind;

// A row names only what differs from a plain start: watch_pid 0, both flags off and no process to
// wait for. Fields left at their defaults are compared too, so each row also proves that nothing
// else was set.
struct ModeCase {
  std::vector<std::string> args;  // program path first
  Kind kind;
  std::uint32_t watch_pid = 0;
  bool silent = false, reinstall = false;
  std::optional<std::uint32_t> relaunch_after = std::nullopt;
};

// A valid --watch-owner= wins over --report-uninstall in either order, while an invalid one leaves
// the choice to the other arguments. 4294967295 is the largest id that fits 32 bits; 4294967296 is
// one more and gives a normal start.
TEST(StartupMode, CommandLineDecidesTheProcessMode) {
  const std::string exe = "/opt/kalvora/Kalvora";
  const ModeCase cases[] = {
      {{exe}, Kind::Normal},
      {{exe, "--watch-owner=12a"}, Kind::Normal},
      {{exe, "--watch-owner="}, Kind::Normal},
      {{exe, "--watch-owner=+"}, Kind::Normal},
      {{exe, "--watch-owner=-12"}, Kind::Normal},
      {{exe, "--watch-owner=+12"}, Kind::Watcher, 12},
      {{exe, "--watch-owner=4294967295"}, Kind::Watcher, 4294967295u},
      {{exe, "--watch-owner=4294967296"}, Kind::Normal},
      {{exe, "--Watch-Owner=5"}, Kind::Normal},
      // Only the first --watch-owner= counts, even when it is invalid.
      {{exe, "--watch-owner=x", "--watch-owner=5"}, Kind::Normal},
      {{exe, "--watch-owner=5", "--watch-owner=x"}, Kind::Watcher, 5},
      // The program path takes part in the watcher test...
      {{"--watch-owner=9"}, Kind::Watcher, 9},
      // ...but not in the uninstall-report test, which wants the whole argument.
      {{"--report-uninstall"}, Kind::Normal},
      {{exe, "--report-uninstall=x"}, Kind::Normal},
      {{exe, "--report-uninstall"}, Kind::UninstallReport},
      {{exe, "--silent", "--report-uninstall", "--reinstall"}, Kind::UninstallReport, 0, true, true},
      {{exe, "--report-uninstall", "--silent=1"}, Kind::UninstallReport},
      {{exe, "--watch-owner=5", "--report-uninstall"}, Kind::Watcher, 5},
      {{exe, "--report-uninstall", "--watch-owner=5"}, Kind::Watcher, 5},
      {{exe, "--watch-owner=bad", "--report-uninstall"}, Kind::UninstallReport},
      // The first valid --relaunch-after= is waited for; invalid ones are skipped.
      {{exe, "--relaunch-after=abc", "--relaunch-after=42"}, Kind::Normal, 0, false, false, 42},
      {{exe, "--relaunch-after=7", "--relaunch-after=42"}, Kind::Normal, 0, false, false, 7},
      {{exe, "--autostart", "--restarted", "--relaunch-after=+3"}, Kind::Normal, 0, false, false, 3},
      {{exe, "--relaunch-after="}, Kind::Normal},
  };
  for (const auto& c : cases) {
    // The joined arguments identify the failing row in the test output.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const StartupMode m = tolvik::decide_startup_mode(c.args);
    EXPECT_EQ(m.kind, c.kind) << line;
    EXPECT_EQ(m.watch_pid, c.watch_pid) << line;
    EXPECT_EQ(m.silent, c.silent) << line;
    EXPECT_EQ(m.reinstall, c.reinstall) << line;
    EXPECT_EQ(m.relaunch_after, c.relaunch_after) << line;
  }
  // The list may lack even the program path.
  EXPECT_EQ(tolvik::decide_startup_mode({}).kind, Kind::Normal);
}

// The whole text must be digits after at most one plus sign, so "007" is 7 while blanks, letters,
// a second sign or a full-width digit give no value. A number that is too large is refused, not
// wrapped around.
TEST(ProcessId, IsAnUnsigned32BitDecimalWithOptionalPlus) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"42", 42u},
      {"+42", 42u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"１", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tolvik::parse_process_id(text), expected) << '"' << text << '"';
}

TEST(ApplicationIdentifier, PrefixesTheAppIdWithoutHyphens) {
  EXPECT_EQ(tolvik::application_identifier("my-app-x"),
            std::string(config::build_settings().identifier_prefix) + "myappx");
  // With hyphens alone nothing is left to append, so the prefix is the whole result.
  EXPECT_EQ(tolvik::application_identifier("--"), config::build_settings().identifier_prefix);
  // The data folders named by the shell and by the configuration must be the same.
  EXPECT_EQ(tolvik::application_identifier("kalvora"), config::build_app_context({}).identifier);
}

TEST(RestartedFlag, IsAnExactArgumentAnywhere) {
  EXPECT_TRUE(tolvik::has_restarted_flag({"exe", "--autostart", "--restarted"}));
  EXPECT_TRUE(tolvik::has_restarted_flag({"--restarted"}));
  EXPECT_FALSE(tolvik::has_restarted_flag({"exe", "--restarted=1", "--Restarted", "restarted"}));
  EXPECT_FALSE(tolvik::has_restarted_flag({}));
}

TEST(ProcessArguments, AreReadFromTheRunningProcess) {
  const auto& args = tolvik::process_arguments();
  ASSERT_FALSE(args.empty());
  // The first argument is the path of this test program, so its path has to contain test_entry.
  EXPECT_NE(args[0].find("test_entry"), std::string::npos);
}

TEST(WriteOnceValues, KeepTheirFirstValue) {
  EXPECT_FALSE(tolvik::crash_context_folder());
  EXPECT_FALSE(tolvik::crash_context_version());
  tolvik::set_crash_context("/data/one", "0.3.5");
  // The second call gives no error and changes neither the folder nor the version.
  tolvik::set_crash_context("/data/two", "9.9.9");
  EXPECT_EQ(tolvik::crash_context_folder(), std::filesystem::path("/data/one"));
  EXPECT_EQ(tolvik::crash_context_version(), "0.3.5");

  // Unlike set_crash_context(), the cell reports the outcome: true for the first value, false when
  // one is already there.
  EXPECT_TRUE(tolvik::sdk_key_cell().set({"kalvora", "key-1"}));
  EXPECT_FALSE(tolvik::sdk_key_cell().set({"other", "key-2"}));
  EXPECT_EQ(tolvik::sdk_key_cell().get()->api_key, "key-1");
  EXPECT_EQ(tolvik::sdk_key_cell().get()->app_id, "kalvora");
}

}  // namespace
