/*
 * Exercises a registry-like store of keys, names and values that lives in one JSON file per user.
 * The fixture points HOME and XDG_CONFIG_HOME at a fresh folder, and since Hive::user() derives
 * its file from them, that has to happen before a test opens a hive. The tests write and read
 * through a Hive, except that those on odd or damaged files first put raw text at its path and
 * then check what the readers make of it. The last one covers the length limit of
 * read_hkcu_string().
 */
#include "platform/hive.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/startup/hive_read.hpp"

namespace {

namespace fs = std::filesystem;

// A private home for each test, so tests can run in parallel.
class HiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so the name must be a writable array.
    char tmpl[] = "/tmp/kv-hive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HiveTest, UserHiveLivesInTheRoamingFolder) {
  EXPECT_EQ(plat::Hive::user().file(), dir_ / "config" / "Tolvik" / "hkcu.json");
}

// A hive far beyond any real one (16 MiB is the readers' cap) is not read, and a FIFO or folder in
// its place neither blocks nor reads as values.
TEST_F(HiveTest, OversizedOrOddHiveReadsAsEmpty) {
  const fs::path file = plat::Hive::user().file();
  fs::create_directories(file.parent_path());
  auto write_hive = [&](std::size_t padding) {
    std::ofstream(file, std::ios::trunc) << R"({"Software\\Tolvik": {"UpdateChannel": "staging", "Pad": ")"
                                         << std::string(padding, 'x') << "\"}}";
  };
  // The small file is the control: it proves that this text is read, so the missing value further
  // down comes from the size alone.
  write_hive(16);
  ASSERT_EQ(plat::Hive::user().read_string("Software\\Tolvik", "UpdateChannel"), "staging");
  // 16u << 20 is 16,777,216 letters of padding; with the JSON around them the file is just past 16
  // MiB.
  write_hive(16u << 20);
  EXPECT_EQ(plat::Hive::user().read_string("Software\\Tolvik", "UpdateChannel"), std::nullopt);
  fs::remove(file);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
  // simply opened the path would hang.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(plat::Hive::user().read_string("Software\\Tolvik", "UpdateChannel"), std::nullopt);
}

TEST_F(HiveTest, StoresValuesByKeyAndNameWithoutRegardToCase) {
  plat::Hive hive = plat::Hive::user();
  EXPECT_FALSE(hive.read_string("Software\\Tolvik", "UpdateChannel"));
  EXPECT_FALSE(hive.key_exists("Software\\Tolvik"));

  ASSERT_TRUE(hive.write_string("Software\\Tolvik", "UpdateChannel", "staging"));
  ASSERT_TRUE(hive.write_string("Software\\Tolvik\\Kalvora", "", "/opt/kalvora"));
  ASSERT_TRUE(hive.write_dword("Software\\Tolvik", "Count", 7));
  EXPECT_EQ(hive.read_string("software\\TOLVIK", "updatechannel"), "staging");
  EXPECT_EQ(hive.read_string("\\Software\\Tolvik\\Kalvora\\", ""), "/opt/kalvora");
  EXPECT_FALSE(hive.read_string("Software\\Tolvik", "Count"));  // not a string
  EXPECT_EQ(std::get<std::uint32_t>(*hive.read("Software\\Tolvik", "Count")), 7u);

  // Overwriting keeps the first spelling of the name and one value.
  ASSERT_TRUE(hive.write_string("Software\\Tolvik", "UPDATECHANNEL", "stable"));
  // UpdateChannel was written before Count, so the list does not follow the order of writing.
  EXPECT_EQ(hive.value_names("Software\\Tolvik"), (std::vector<std::string>{"Count", "UpdateChannel"}));
  EXPECT_EQ(hive.read_string("Software\\Tolvik", "UpdateChannel"), "stable");

  // Another process sees the same file.
  EXPECT_EQ(plat::Hive(hive.file()).read_string("Software\\Tolvik", "UpdateChannel"), "stable");
  EXPECT_TRUE(nlohmann::json::parse(std::ifstream(hive.file())).is_object());
  EXPECT_FALSE(fs::exists(hive.file().string() + ".tmp"));
}

TEST_F(HiveTest, KeysExistThroughTheirSubkeysAndGoWithThem) {
  plat::Hive hive = plat::Hive::user();
  ASSERT_TRUE(hive.write_string("Software\\Tolvik\\Kalvora", "ByeUrl", "https://example.invalid/bye"));
  ASSERT_TRUE(hive.write_string("Software\\TolvikOther", "x", "y"));
  // No value was stored in this key itself; it exists through the Kalvora key below it.
  EXPECT_TRUE(hive.key_exists("Software\\Tolvik"));
  EXPECT_TRUE(hive.key_exists("Software"));
  // Keys match by whole parts between backslashes, and Tolv is only the start of one. The same
  // rule keeps TolvikOther when Tolvik is deleted below.
  EXPECT_FALSE(hive.key_exists("Software\\Tolv"));

  ASSERT_TRUE(hive.delete_value("Software\\Tolvik\\Kalvora", "ByeUrl"));
  EXPECT_FALSE(hive.read_string("Software\\Tolvik\\Kalvora", "ByeUrl"));
  EXPECT_TRUE(hive.key_exists("Software\\Tolvik\\Kalvora"));
  EXPECT_TRUE(hive.delete_value("Software\\Nothing", "x"));  // nothing to delete is no error

  ASSERT_TRUE(hive.delete_key("software\\tolvik"));
  EXPECT_FALSE(hive.key_exists("Software\\Tolvik\\Kalvora"));
  EXPECT_EQ(hive.read_string("Software\\TolvikOther", "x"), "y");
  ASSERT_TRUE(hive.create_key("Software\\Empty"));
  EXPECT_TRUE(hive.key_exists("Software\\Empty"));
}

TEST_F(HiveTest, ADamagedFileIsKeptAsideBeforeTheNextWrite) {
  plat::Hive hive = plat::Hive::user();
  fs::create_directories(hive.file().parent_path());
  // The text stops before a value, so it is not valid JSON. Four backslashes in the source are two
  // in the file, which JSON reads as one.
  std::ofstream(hive.file()) << "{\"Software\\\\Tolvik\": {\"UpdateChannel\": ";
  EXPECT_FALSE(hive.read_string("Software\\Tolvik", "UpdateChannel"));
  ASSERT_TRUE(hive.write_string("Software\\Tolvik", "UpdateChannel", "stable"));
  EXPECT_EQ(hive.read_string("Software\\Tolvik", "UpdateChannel"), "stable");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(hive.file().parent_path()))
    aside += e.path().filename().string().rfind("hkcu.json.corrupt-", 0) == 0;
  EXPECT_EQ(aside, 1);
}

// Each thread has its own Hive, so they meet only in the file. The names run from v0 to v39
// (thread 3, step 9 gives 3 * 10 + 9), and a write that saved over another's change would leave
// fewer than 40.
TEST_F(HiveTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      plat::Hive hive = plat::Hive::user();
      for (int i = 0; i < 10; ++i) (void)hive.write_string("Software\\Test", "v" + std::to_string(t * 10 + i), "x");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(plat::Hive::user().value_names("Software\\Test").size(), 40u);
}

TEST_F(HiveTest, ReadHkcuStringKeepsTo511Utf16Units) {
  plat::Hive hive = plat::Hive::user();
  const std::string emoji = "\xF0\x9F\x94\x8B";  // one code point, two UTF-16 units
  // The limit counts UTF-16 units, not bytes or code points: 509 letters and the emoji are 513
  // bytes but 509 + 2 = 511 units and come back, while 510 letters and the emoji make 512 and do
  // not. A value over the limit gives nothing rather than a shortened text.
  struct Case {
    std::string value;
    bool returned;
  } cases[] = {
      {std::string(511, 'a'), true},
      {std::string(512, 'a'), false},
      {std::string(600, 'a'), false},
      {std::string(509, 'a') + emoji, true},
      {std::string(510, 'a') + emoji, false},
      {std::string(511, 'a').replace(0, 2, "\xC3\xA9"), true},  // two bytes, one unit
      {"  padded  ", true},
      {"", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "v" + std::to_string(i);
    ASSERT_TRUE(hive.write_string("Software\\Tolvik", name, cases[i].value));
    auto got = tolvik::read_hkcu_string("Software\\Tolvik", name);
    if (cases[i].returned) EXPECT_EQ(got, cases[i].value) << i;
    else EXPECT_FALSE(got) << i;
  }
  ASSERT_TRUE(hive.write_string("Software\\Tolvik\\Old", "", "C:\\old"));
  EXPECT_EQ(tolvik::read_hkcu_string("Software\\Tolvik\\Old", ""), "C:\\old");
  ASSERT_TRUE(hive.write_dword("Software\\Tolvik", "n", 1));
  EXPECT_FALSE(tolvik::read_hkcu_string("Software\\Tolvik", "n"));
  EXPECT_FALSE(tolvik::read_hkcu_string("Software\\Missing", "x"));
}

}  // namespace
