/*
 * Checks the life of the update record: how it is written to and read from update-state.json, how
 * failures add up to a pause, and how a later start settles an install that was pending. Settling
 * compares the pending record with the running version and returns a new state, log lines and
 * events, which the cases inspect without touching a file. The time is passed in as an argument,
 * so the expected values are exact sums. Further cases cover the choice of channel, the removal of
 * leftover updater folders and the update id.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/machine_id.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/updater.hpp"
#include "shell/update_state.hpp"
#include "shell/update_switch.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;
using kvtest::read_text;
using kvtest::ScratchDir;
using kvtest::write_text;

namespace {

// The fixed present for the whole file; start times and pause ends are given as distances from it.
constexpr std::uint64_t kNow = 1'700'000'000;

// The "of 3" is fixed text, not an upper bound: a sixth failure reads "failure 6 of 3".
std::string fmt_failure(std::uint32_t fails) {
  return "update: installing 1.5.0 did not finish; still 1.4.0 (failure " + std::to_string(fails) + " of 3)";
}

TEST(UpdateState, DefaultRecordIsWrittenWithEveryKey) {
  // The whole text is compared, so key order, indentation and the keys without a value are part of
  // the format.
  EXPECT_EQ(serialize_update_state(State{}),
            "{\n  \"pending\": null,\n  \"fails\": 0,\n  \"paused_until\": 0,\n  \"announced\": null,\n"
            "  \"check_day\": \"\"\n}");
  State s;
  s.pending = Pending{"1.4.0", "1.5.0", "stable", true, 42};
  s.fails = 2;
  s.announced = "1.5.0";
  std::string text = serialize_update_state(s);
  EXPECT_THAT(text, testing::HasSubstr("\"pending\": {\n    \"from\": \"1.4.0\",\n    \"to\": \"1.5.0\",\n"
                                       "    \"channel\": \"stable\",\n    \"rollback\": true,\n    \"at\": 42\n  },"));
  // Every field but two differs from its default here, so a field lost on the way would show.
  EXPECT_EQ(parse_update_state(text), s);
}

TEST(UpdateState, DamagedFilesGiveTheDefaultRecord) {
  State only_fails;
  only_fails.fails = 2;
  // Keys that are absent take their defaults and do not make the file damaged.
  EXPECT_EQ(parse_update_state("{\"fails\": 2}"), only_fails);
  // A leading UTF-8 byte order mark and unknown keys are tolerated.
  EXPECT_EQ(parse_update_state("\xEF\xBB\xBF{\"fails\": 2, \"extra\": [1]}"), only_fails);
  // One bad value discards the whole record, even where "fails" itself could be read. 4294967296
  // is one above the 32-bit maximum, and the pending entry lacks its "at". A repeated key, a
  // fraction, a wrong type and text after the object are refused as well.
  for (const char* bad : {"{\"fails\": -1}", "{\"fails\": 4294967296}", "{\"fails\": null}", "{\"fails\": 1.0}",
                          "{\"fails\": 2, \"fails\": 1}", "{\"fails\": 2} x", "[]", "",
                          "{\"fails\": 2, \"pending\": {\"from\": \"a\", \"to\": \"b\", \"channel\": \"stable\", "
                          "\"rollback\": false}}",
                          "{\"check_day\": null}", "{\"announced\": 3}"}) {
    EXPECT_EQ(parse_update_state(bad), State{}) << bad;
  }
}

TEST(UpdateState, LoadAndSaveRoundTripInTheDataFolder) {
  ScratchDir dir;
  // No file yet is the normal first start and gives the default record.
  EXPECT_EQ(load_update_state(dir.path()), State{});
  State s;
  s.paused_until = 99;
  save_update_state(dir.path(), s);
  EXPECT_EQ(load_update_state(dir.path()), s);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "update-state.tmp"));

  // The same state again (every start saves it) leaves the file alone; a change replaces it.
  auto inode = [&] {
    struct stat st {};
    // Inode 0 stands for a file that could not be examined.
    return ::stat(update_state_path(dir.path()).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode();
  save_update_state(dir.path(), s, Durability::Soon);
  EXPECT_EQ(inode(), first);
  s.fails = 1;
  save_update_state(dir.path(), s, Durability::Soon);
  // The old and new files exist side by side until the replacement, so their inodes differ. An
  // equal inode above therefore shows that no replacement took place.
  EXPECT_NE(inode(), first);
  EXPECT_EQ(load_update_state(dir.path()), s);
}

// Each failure is counted on the record as it is in the file now, not on a caller's copy.
TEST(UpdateState, RecordedFailuresCountFromTheFileAndPauseFromTheThird) {
  struct Case {
    const char* file;
    ReleaseChannel channel;
    std::uint32_t fails;
    std::uint64_t paused_until;
  };
  // Below the third failure an existing pause is left as it is, such as the 5 in the second row.
  // From the third on, each failure sets it anew: 604,800 seconds (seven days) for stable, 3,600
  // (one hour) for staging. The last row shows the sixth failure replacing an old pause of 10.
  for (const Case& c : {Case{"", ReleaseChannel::Stable, 1, 0},
                        Case{"{\"fails\": 1, \"paused_until\": 5}", ReleaseChannel::Stable, 2, 5},
                        Case{"{\"fails\": 2}", ReleaseChannel::Stable, 3, kNow + 604'800},
                        Case{"{\"fails\": 2}", ReleaseChannel::Staging, 3, kNow + 3'600},
                        Case{"{\"fails\": 5, \"paused_until\": 10}", ReleaseChannel::Stable, 6, kNow + 604'800}}) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    set_app_log_folder(dir.path());
    // An empty entry means that no file is written, so counting starts from the default record and
    // gives 1.
    if (*c.file) write_text(dir.path() / "update-state.json", c.file);
    record_update_failure(dir.path(), c.channel, "download", "timed out", "1.4.0", "1.5.0", kNow);
    State s = load_update_state(dir.path());
    EXPECT_EQ(s.fails, c.fails);
    EXPECT_EQ(s.paused_until, c.paused_until);
    EXPECT_THAT(read_text(dir.path() / "app.log"),
                testing::EndsWith(" update: download of 1.5.0 failed (timed out); failure " + std::to_string(c.fails) +
                                  " of 3\n"));
  }
}

TEST(UpdateSwitch, ChannelPrecedence) {
  using C = ReleaseChannel;
  // Surrounding white space and letter case do not matter.
  EXPECT_EQ(choose_channel(" Staging\t", std::nullopt), C::Staging);
  // A "stable" in the first argument does not hold back a "staging" in the second.
  EXPECT_EQ(choose_channel("stable", "staging"), C::Staging);
  EXPECT_EQ(choose_channel("stable", "stable"), C::Stable);
  EXPECT_EQ(choose_channel(std::nullopt, " STAGING "), C::Staging);
  // A space inside the word makes it unknown, and an unknown name falls back to stable.
  EXPECT_EQ(choose_channel("stag ing", std::nullopt), C::Stable);
  EXPECT_EQ(choose_channel(std::nullopt, std::nullopt), C::Stable);
}

// The pending channel is "staging" whatever channel a case passes to settle_pending, so the events
// reveal which of the two they report.
State pending_to(std::string to, std::uint64_t at, std::uint32_t fails = 0) {
  State s;
  s.pending = Pending{"1.4.0", std::move(to), "staging", false, at};
  s.fails = fails;
  s.announced = "1.5.0";
  return s;
}

TEST(UpdateSwitch, InstalledVersionSettlesAsSuccess) {
  // The running version equals the pending target, which settles the install as done. Pending
  // entry, failure count and announcement are all cleared, although two failures had been counted.
  auto out = settle_pending(pending_to("1.5.0", kNow - 30, 2), ReleaseChannel::Stable, kNow, "1.5.0", false);
  EXPECT_TRUE(out.installed);
  EXPECT_FALSE(out.state.pending);
  EXPECT_EQ(out.state.fails, 0u);
  EXPECT_FALSE(out.state.announced);
  EXPECT_EQ(out.log_lines, std::vector<std::string>{"update: installed 1.5.0 (from 1.4.0)"});
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].first, "update_installed");
  // In the builder's order, as every other event's properties.
  EXPECT_EQ(out.events[0].second.dump(), (nlohmann::ordered_json{{"from", "1.4.0"},
                                                                 {"to", "1.5.0"},
                                                                 {"channel", "staging"},
                                                                 {"rollback", false},
                                                                 {"seconds", 30},
                                                                 {"relaunched", false}})
                                             .dump());
  // The start time lies 10 seconds in the future, as after a clock change. The duration is held at
  // 0 instead of wrapping around to a huge unsigned number.
  auto relaunched = settle_pending(pending_to("1.5.0", kNow + 10), ReleaseChannel::Stable, kNow, "1.5.0", true);
  EXPECT_EQ(relaunched.events[0].second["relaunched"], true);
  EXPECT_EQ(relaunched.events[0].second["seconds"], 0);
}

TEST(UpdateSwitch, InstallStillAtWorkIsKept) {
  // Sixty seconds after the start the old version may be running only because the installer is
  // still at work. The state comes back unchanged, so this start costs no failure.
  auto in = pending_to("1.5.0", kNow - 60);
  auto out = settle_pending(in, ReleaseChannel::Stable, kNow, "1.4.0", false);
  EXPECT_EQ(out.state, in);
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.log_lines,
            std::vector<std::string>{"update: 1.5.0 is being installed (started 60 s ago); this start is not counted"});
}

TEST(UpdateSwitch, UnfinishedInstallCountsAsFailureAndThirdPauses) {
  struct Case {
    std::uint64_t elapsed;
    bool updated;
    std::uint32_t fails_before;
    ReleaseChannel channel;
    std::uint64_t paused_until;
  };
  // At 180 seconds the install already counts as unfinished. The second row fails after only 60,
  // because its flag is true; with false, the same age is still treated as work in progress. Two
  // earlier failures make this the third, which starts the pause.
  for (const Case& c : {Case{200, false, 0, ReleaseChannel::Stable, 0}, Case{60, true, 0, ReleaseChannel::Stable, 0},
                        Case{180, false, 2, ReleaseChannel::Stable, kNow + 604'800},
                        Case{500, false, 2, ReleaseChannel::Staging, kNow + 3'600},
                        Case{500, false, 5, ReleaseChannel::Staging, kNow + 3'600}}) {
    auto out =
        settle_pending(pending_to("1.5.0", kNow - c.elapsed, c.fails_before), c.channel, kNow, "1.4.0", c.updated);
    EXPECT_FALSE(out.installed);
    EXPECT_FALSE(out.state.pending);
    EXPECT_EQ(out.state.fails, c.fails_before + 1);
    EXPECT_EQ(out.state.paused_until, c.paused_until);
    // Unlike a success, a failure keeps the announced version.
    EXPECT_EQ(out.state.announced, "1.5.0");
    EXPECT_EQ(out.log_lines, std::vector<std::string>{fmt_failure(c.fails_before + 1)});
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].first, "update_failed");
    // The failure event carries the channel passed in, whereas the success event takes the one
    // from the pending record.
    EXPECT_EQ(out.events[0].second["channel"], c.channel == ReleaseChannel::Staging ? "staging" : "stable");
    EXPECT_EQ(out.events[0].second["fails"], c.fails_before + 1);
    EXPECT_EQ(out.events[0].second["error"], "installer did not finish");
    // Comparing the keys as a list checks their order as well as their presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.events[0].second.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "error", "from", "to", "channel", "fails"}));
  }
}

TEST(UpdateSwitch, OnlyOwnUpdaterFoldersAreRemoved) {
  ScratchDir dir;
  auto t = dir.path();
  // A name must start with the package name and a hyphen and contain "-updater-"; what follows may
  // be empty. The first two folders qualify, "kalvora-updater" lacks the closing hyphen, and the
  // .txt entry fits by name but is a regular file.
  for (const char* name : {"kalvora-1.5.0-updater-abc", "kalvora-x-updater-", "kalvora-updater", "other-1-updater-x",
                           "kalvora-1.5.0-updater-keep.txt"}) {
    if (std::string(name).find(".txt") != std::string::npos) {
      write_text(t / name, "x");
    } else {
      std::filesystem::create_directories(t / name / "inner");
    }
  }
  std::filesystem::create_directories(t / "target");
  write_text(t / "target" / "precious", "keep");
  // The link's name fits the pattern, but it leads to a folder that is not the updater's.
  // Following it would delete the file inside.
  std::filesystem::create_directory_symlink(t / "target", t / "kalvora-2-updater-link");

  // Only the two real folders are counted, not the link.
  EXPECT_EQ(remove_updater_folders(t, "kalvora"), 2);
  EXPECT_FALSE(std::filesystem::exists(t / "kalvora-1.5.0-updater-abc"));
  EXPECT_FALSE(std::filesystem::exists(t / "kalvora-x-updater-"));
  EXPECT_TRUE(std::filesystem::exists(t / "kalvora-updater"));
  EXPECT_TRUE(std::filesystem::exists(t / "other-1-updater-x"));
  EXPECT_TRUE(std::filesystem::exists(t / "kalvora-1.5.0-updater-keep.txt"));
  EXPECT_EQ(read_text(t / "target" / "precious"), "keep");
}

}  // namespace

namespace tolvik {
namespace {

// The update id follows the system's machine id, so two machines are two ids; a file that holds
// no machine id is not taken for one.
TEST(UpdateId, EachMachineIdGivesItsOwnId) {
  kvtest::ScratchDir dir;
  kvtest::EnvScope env{{"XDG_DATA_HOME", (dir.path() / "data").c_str()}};
  write_text(dir / "one", "0123456789abcdef0123456789abcdef\n");
  write_text(dir / "two", "fedcba9876543210fedcba9876543210\n");
  // The ids are pinned as literals, so a change to the prefix or the hash, which would give every
  // machine a new id, fails here.
  EXPECT_EQ(update_id(dir / "one"), "dad1b46937c1b4fe");
  EXPECT_EQ(update_id(dir / "two"), "63710b388961961e");
  // Uppercase digits are not accepted as a machine id. All three contents lead to one shared id,
  // since nothing from the file enters the hash.
  for (const char* bad : {"", "uninitialized\n", "0123456789ABCDEF0123456789ABCDEF\n"}) {
    write_text(dir / "bad", bad);
    EXPECT_EQ(update_id(dir / "bad"), "fe18197fde9ab72e") << bad;  // the hash of "tolvik-update:" alone
  }
  // A missing file gives no value rather than an error.
  EXPECT_EQ(plat::read_machine_id(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace tolvik
