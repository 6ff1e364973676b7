// Retiring the install of an earlier product identity, on private XDG folders with stand-ins
// for ending processes, sleeping and running the old uninstaller.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/hive.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "shell/startup/previous_identity.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test empty XDG folders and a RenameActions whose calls are only recorded. calls_
// keeps them in order as text, so a test can check the sequence as well as the arguments, and no
// real process is ended, started or waited for through them.
class Rename : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-rename-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    fs::create_directories(root_ / "config" / "autostart");

    actions_.end_processes_running = [this](const fs::path& exe) { calls_.push_back("end " + exe.string()); };
    actions_.sleep = [this](std::chrono::milliseconds d) { calls_.push_back("sleep " + std::to_string(d.count())); };
    actions_.run_and_wait = [this](const std::vector<std::string>& argv) {
      std::string line = "run";
      // The brackets show where each argument begins and ends, so a path with blanks that was
      // split in two would look different.
      for (const auto& a : argv) line += " [" + a + "]";
      calls_.push_back(line);
      // The clock moves only when the uninstaller runs, which gives the "in 2 s" of the notes.
      now_ += 2s;
      return ran_;
    };
    actions_.now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path entry(const std::string& name) {
    return plat::xdg_autostart::entry_path(plat::xdg_autostart::user_dir(), name);
  }
  void touch(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  fs::path root_;
  tolvik::RenameActions actions_;
  // Three outcomes fit in here: an exit code, an empty optional when there is none, or an error
  // when the program did not start. The default is exit code 0.
  tolvik::RenameActions::Ran ran_{std::optional<int>(0)};
  std::vector<std::string> calls_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(Rename, NothingLeftOfTheOldInstallDoesAndLogsNothing) {
  EXPECT_TRUE(tolvik::retire_previous_identity("Old Meter", "oldmeter", "Kalvora", actions_).empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Rename, RetiresTheOldCopyKeepsItsStartupStateAndRunsItsUninstaller) {
  // The hive names the old folder; it has blanks, which travel inside one argument.
  const fs::path old = root_ / "old apps" / "Old Meter";
  ASSERT_TRUE(plat::Hive::user().write_string("Software\\Tolvik\\Old Meter", "", old.string()));
  touch(old / "oldmeter");
  touch(old / "uninstall");
  // Hidden=true marks the old entry as switched off, the state that has to pass to the new name.
  touch(entry("Old Meter"), "[Desktop Entry]\nType=Application\nName=Old Meter\nExec=\"" + (old / "oldmeter").string() +
                                "\" --autostart\nHidden=true\n");

  auto notes = tolvik::retire_previous_identity("Old Meter", "oldmeter", "Kalvora", actions_);

  EXPECT_EQ(notes, (std::vector<std::string>{
                       "rename: found the old \"Old Meter\" install in " + old.string(),
                       "rename: kept the Startup apps on/off state of \"Old Meter\" for \"Kalvora\"",
                       "rename: old uninstaller exit Some(0) in 2 s",
                       // The stand-in uninstaller left the old executable behind.
                       "rename: old copy still present, old Run value removed",
                   }));
  // The order matters: the old program is ended and given 1.5 s before its uninstaller starts. The
  // next test, which has no old executable, sees the uninstaller call alone.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "end " + (old / "oldmeter").string(),
                        "sleep 1500",
                        "run [" + (old / "uninstall").string() + "] [/S] [_?=" + old.string() + "]",
                    }));
  EXPECT_FALSE(fs::exists(old / "uninstall"));
  EXPECT_FALSE(fs::exists(entry("Old Meter")));
  // The new name is switched off like the old one, without the old command line.
  EXPECT_TRUE(tolvik::startup_approved_disabled("Kalvora"));
  EXPECT_FALSE(tolvik::read_run_value(tolvik::AutostartRoot::User, "Kalvora"));
  EXPECT_EQ(slurp(entry("Kalvora")).find("oldmeter"), std::string::npos);
}

TEST_F(Rename, UninstallerOutcomesAndAnEmptyFolderGoes) {
  // Without a record in the hive the old folder is the local data folder joined with the name.
  const fs::path old = root_ / "data" / "Old Meter";
  struct Case {
    tolvik::RenameActions::Ran ran;
    std::string note;
  } cases[] = {
      {plat::fail(std::string("cannot start uninstall: Permission denied")),
       "rename: old uninstaller didn't run: cannot start uninstall: Permission denied"},
      {std::optional<int>(), "rename: old uninstaller exit None in 2 s"},
      {std::optional<int>(3), "rename: old uninstaller exit Some(3) in 2 s"},
  };
  // The previous round removed the folder, so touch() builds it anew with nothing but the
  // uninstaller in it. Each outcome, even a failed start, has to end with the folder gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    touch(old / "uninstall");
    ran_ = c.ran;
    calls_.clear();
    auto notes = tolvik::retire_previous_identity("Old Meter", "oldmeter", "Kalvora", actions_);
    // One note for the found folder, one for the outcome and one for the clean-up.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1], c.note);
    EXPECT_EQ(notes[2], "rename: old copy removed, old Run value removed");
    EXPECT_EQ(calls_.size(), 1u) << "no old copy to end, no wait";
    EXPECT_FALSE(fs::exists(old)) << "the emptied folder stays";
  }
}

TEST_F(Rename, AFolderThatIsNotSafelyOursIsLeftAlone) {
  // A relative record would make the working folder decide what runs and what goes.
  ASSERT_TRUE(plat::Hive::user().write_string("Software\\Tolvik\\Old Meter", "", "relative/old"));
  // The uninstaller is really there, so the refusal comes from the relative path and not from a
  // missing file.
  touch(fs::current_path() / "relative" / "old" / "uninstall");
  EXPECT_TRUE(tolvik::retire_previous_identity("Old Meter", "oldmeter", "Kalvora", actions_).empty());
  // This folder lies outside root_, where TearDown() does not reach.
  fs::remove_all(fs::current_path() / "relative");

  // A link in place of the folder is not followed.
  const fs::path real = root_ / "elsewhere";
  touch(real / "uninstall");
  fs::create_directories(root_ / "data");
  fs::create_symlink(real, root_ / "data" / "Old Meter");
  // With the record gone the lookup falls back to the data folder and meets the link; otherwise
  // the relative record would still decide and the link would go untested.
  ASSERT_TRUE(plat::Hive::user().delete_key("Software\\Tolvik\\Old Meter"));
  EXPECT_TRUE(tolvik::retire_previous_identity("Old Meter", "oldmeter", "Kalvora", actions_).empty());
  EXPECT_TRUE(fs::exists(real / "uninstall"));
  // calls_ was not cleared in between, so this covers the relative record and the link.
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
