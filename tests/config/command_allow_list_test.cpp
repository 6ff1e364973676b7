/*
 * Checks which commands a window may call and the permission catalogue that describes them.
 * CommandAllowList::build() yields grants keyed like "plugin:event|listen", and check() judges a
 * call by its command, its labels and whether its page is local. The tests pin the decisions, the
 * exact grant counts and the naming rules of the catalogue, so adding or removing a command means
 * changing several totals here together. Label patterns and the local origin are tested separately
 * through their own functions.
 */
#include "config/command_allow_list.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using config::CheckInput;
using config::CommandAllowList;

// The name appears only in failure messages. The last value inside input is false for a page that
// is not local.
struct CheckCase {
  const char* name;
  CheckInput input;
  bool allowed;
};

// Commands with the "plugin:" prefix need a grant that fits both the window and the origin. A
// command without it, such as get_state, passes even from another window and a remote page.
TEST(CommandAllowList, ChecksCallsAgainstTheGrantsOfWindowMain) {
  const CommandAllowList acl = CommandAllowList::build();
  const CheckCase cases[] = {
      {"shell command from main", {"plugin:tolvik|info", "main", "main", true}, true},
      {"event listen from main", {"plugin:event|listen", "main", "main", true}, true},
      {"event unlisten from main", {"plugin:event|unlisten", "main", "main", true}, true},
      {"another window label", {"plugin:tolvik|info", "settings", "settings", true}, false},
      {"a label that only starts with main", {"plugin:tolvik|info", "main2", "main2", true}, false},
      {"a remote page in main", {"plugin:tolvik|info", "main", "main", false}, false},
      {"misspelt shell command", {"plugin:tolvik|inf0", "main", "main", true}, false},
      {"opener command", {"plugin:opener|open_url", "main", "main", true}, false},
      {"notification command", {"plugin:notification|notify", "main", "main", true}, false},
      {"ungranted core command", {"plugin:window|close", "main", "main", true}, false},
      {"app command, unchecked", {"get_state", "main", "main", true}, true},
      {"app command from anywhere", {"get_state", "other", "other", false}, true},
  };
  for (const auto& c : cases) {
    const auto checked = acl.check(c.input);
    // An empty string stands for an allowed call, so one comparison covers both the verdict and
    // the exact error text.
    const std::string result = checked.ok() ? "" : checked.error();
    if (c.allowed) EXPECT_EQ(result, "") << c.name;
    else EXPECT_EQ(result, "Command " + c.input.command + " not allowed by ACL") << c.name;
  }
}

TEST(CommandAllowList, Holds108GrantsEachForMainFromTheLocalOrigin) {
  const CommandAllowList acl = CommandAllowList::build();
  EXPECT_EQ(acl.granted_count(), 108u);
  EXPECT_TRUE(acl.denied().empty());
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : acl.granted()) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    // The prefix is 7 characters long. In "plugin:event|listen" the bar is at 12, so 12 - 7 = 5
    // characters are taken, giving "event".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    // This must stop the test on failure, as grants[0] is read next.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  // These counts add up to 108. Window and webview grants are a selection: 28 of 79 and 4 of 18
  // commands in the catalogue.
  const std::map<std::string, int> expected = {{"app", 8},     {"event", 4},     {"image", 5}, {"menu", 22},
                                               {"path", 8},    {"resources", 1}, {"tray", 12}, {"webview", 4},
                                               {"window", 28}, {"tolvik", 16}};
  EXPECT_EQ(per_plugin, expected);
  // The count of 4 for event together with these four names rules out any other event command.
  for (const char* cmd : {"listen", "unlisten", "emit", "emit_to"})
    EXPECT_TRUE(acl.granted().count(std::string("plugin:event|") + cmd)) << cmd;
  for (const auto& cmd : config::shell_commands()) EXPECT_TRUE(acl.granted().count("plugin:tolvik|" + cmd)) << cmd;
}

TEST(CommandAllowList, ShellCommandsAreTheSixteenOfTheDefaultSet) {
  // The order matters: the default set below lists its permissions in the same sequence, so
  // position 12, open_installed_apps, corresponds to "allow-open-installed-apps".
  const std::vector<std::string> expected = {
      "info",        "accept_consent", "revoke_consent",      "decline", "set_autostart",
      "get_setting", "set_setting",    "hide_window",         "quit",    "open_url",
      "ready",       "uninstall",      "open_installed_apps", "track",   "web_analytics",
      "set_language"};
  EXPECT_EQ(config::shell_commands(), expected);

  const auto catalogue = config::permission_catalogue();
  const auto* shell = catalogue.area("tolvik");
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(shell->default_set);
  EXPECT_EQ(shell->default_set->identifier, "default");
  ASSERT_EQ(shell->default_set->permissions.size(), 16u);
  EXPECT_EQ(shell->default_set->permissions[0], "allow-info");
  EXPECT_EQ(shell->default_set->permissions[1], "allow-accept-consent");
  EXPECT_EQ(shell->default_set->permissions[12], "allow-open-installed-apps");
  EXPECT_EQ(shell->default_set->permissions[15], "allow-set-language");
}

// The total follows from the table below: 165 core commands and 16 shell commands make 181, each
// with an allow and a deny permission, so 362. The eleven areas are the ten in that table plus
// "core".
TEST(PermissionCatalogue, HasElevenEntriesAnd362Permissions) {
  const auto catalogue = config::permission_catalogue();
  ASSERT_EQ(catalogue.areas.size(), 11u);
  EXPECT_EQ(catalogue.permission_count(), 362u);

  // The first area has no permissions of its own, just a default set with nine members, as many as
  // there are "core:" areas below.
  const auto& core = catalogue.areas.front();
  EXPECT_EQ(core.name, "core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->permissions.size(), 9u);

  const std::map<std::string, std::size_t> commands_in_catalogue = {
      {"core:app", 16},      {"core:event", 4}, {"core:image", 5},    {"core:menu", 22},   {"core:path", 8},
      {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 18}, {"core:window", 79}, {"tolvik", 16}};
  for (const auto& [name, count] : commands_in_catalogue) {
    const auto* area = catalogue.area(name);
    ASSERT_NE(area, nullptr) << name;
    EXPECT_EQ(area->permissions.size(), 2 * count) << name;
    // Each permission names exactly one command, to allow or to deny, and identifiers are unique.
    std::set<std::string> ids;
    for (const auto& p : area->permissions) {
      EXPECT_TRUE(ids.insert(p.identifier).second) << name << " " << p.identifier;
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << p.identifier;
      // The sum of 1 means that exactly one of the two lists has an entry, so an empty allow list
      // leaves the command in deny[0].
      const std::string& cmd = p.allow.empty() ? p.deny[0] : p.allow[0];
      std::string word = cmd;
      // Identifiers use hyphens where commands use underscores: open_url gives "allow-open-url"
      // and "deny-open-url".
      for (char& ch : word)
        if (ch == '_') ch = '-';
      EXPECT_EQ(p.identifier, (p.allow.empty() ? "deny-" : "allow-") + word);
    }
  }
}

// A pattern has to cover the whole label, with case respected. "*" also matches an empty label,
// "?" stands in for the "o" of "moin", and "a*b*c" rejects "aXbY" because the final "c" is
// missing.
TEST(LabelPattern, MatchesExactLabelsAndWildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true}, {"main", "Main", false},   {"main", "main-2", false},
      {"main", "", false},    {"main*", "main-2", true}, {"*", "", true},
      {"m?in", "moin", true}, {"a*b*c", "aXbYc", true},  {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::label_pattern_matches(c.pattern, c.label), c.match) << c.pattern << " vs " << c.label;
}

// Scheme and host must both match in full. A longer host that merely begins with "localhost" is
// not local, so a prefix comparison would be wrong, and an empty origin is not local either.
TEST(LocalOrigin, OnlyTheAssetSchemeIsLocal) {
  EXPECT_TRUE(config::is_local_origin("kalvora://localhost"));
  EXPECT_FALSE(config::is_local_origin("https://localhost"));
  EXPECT_FALSE(config::is_local_origin("kalvora://localhost.evil.example"));
  EXPECT_FALSE(config::is_local_origin(""));
}

}  // namespace
