/*
 * Checks the owner record's JSON text, its strict reader, the live-owner lookup and the folder
 * paths. The tests that touch records or folders work in a scratch folder of their own. The lookup
 * takes the "is this pid running" question as a function, so most tests answer it with a fixed
 * lambda, while the last one asks the real kernel about a forked child.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "shell/sharing/owner_record.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;

namespace {

TEST(OwnerRecord, IsWrittenInItsExactFormWithNullsSpelledOut) {
  OwnerInfo info{"kalvora", "Kalvora", 4242, std::nullopt, 1700000000, std::nullopt, true};
  EXPECT_EQ(owner_record_text(info),
            "{\n  \"appId\": \"kalvora\",\n  \"appName\": \"Kalvora\",\n  \"pid\": 4242,\n  \"deviceId\": null,\n"
            "  \"since\": 1700000000,\n  \"sdkStartedAt\": null,\n  \"reportsSdkStart\": true\n}");
  info.device_id = "dev-1";
  info.sdk_started_at = 1700000100;
  // By now both optional fields are set, so the round trip covers their value forms as well as the
  // nulls checked above.
  EXPECT_EQ(parse_owner_record(owner_record_text(info)), info);
}

TEST(OwnerRecord, ReadsStrictly) {
  // The outer braces are left off so that a case can append more keys before closing the object.
  const std::string base = R"("appId":"a","appName":"A","pid":7,"since":1)";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"{" + base + "}", true},
      {"\xEF\xBB\xBF{" + base + "}", true},
      {"{" + base + R"(,"future":{"x":[1,2]})" + "}", true},
      {"{" + base + R"(,"deviceId":null,"sdkStartedAt":null)" + "}", true},
      {R"({"appId":"a","appName":"A","pid":7})", false},              // no since
      {R"({"appId":"a","appName":"A","pid":"7","since":1})", false},  // pid as text
      {R"({"appId":"a","appName":"A","pid":-7,"since":1})", false},
      {R"({"appId":"a","appName":"A","pid":4294967296,"since":1})", false},
      {R"({"appId":"a","appName":"A","pid":7.0,"since":1})", false},
      {"{" + base + R"(,"pid":8})", false},  // key twice
      {"{" + base + "} x", false},
      {"{" + base + R"(,"reportsSdkStart":"yes"})", false},
      {"{" + base + R"(,"deviceId":5})", false},
      {"[1]", false},
      {"", false},
  };
  // Unknown keys, explicit nulls and a leading byte order mark are accepted. A pid must be a JSON
  // integer that fits 32 bits: 4294967296 is 2^32, one too many, and 7.0 fails although its value
  // is whole.
  for (const auto& c : cases) EXPECT_EQ(parse_owner_record(c.text).has_value(), c.valid) << c.text;
  auto defaults = parse_owner_record("{" + base + "}");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->reports_sdk_start);
  EXPECT_FALSE(defaults->device_id);
  EXPECT_FALSE(defaults->sdk_started_at);
}

TEST(OwnerRecord, ALiveOwnerIsARunningProcessOfThisUser) {
  kvtest::ScratchDir dir;
  auto path = dir.path() / "sharing-owner.json";
  EXPECT_FALSE(read_owner_info(path));
  // The lambda says yes to any pid, so only the absent file can make this false.
  EXPECT_FALSE(read_live_owner(path, [](std::uint32_t) { return true; }));
  OwnerInfo info{"a", "A", static_cast<std::uint32_t>(getpid()), std::nullopt, 1, std::nullopt, true};
  write_owner_info(path, info);
  EXPECT_EQ(read_owner_info(path), info);
  EXPECT_TRUE(read_live_owner(path, [](std::uint32_t) { return true; }));
  EXPECT_FALSE(read_live_owner(path, [](std::uint32_t) { return false; }));
  // With a lambda that accepts any pid, the refusal of pid 0 has to come from read_live_owner
  // itself.
  info.pid = 0;
  write_owner_info(path, info);
  EXPECT_FALSE(read_live_owner(path, [](std::uint32_t) { return true; }));
}

TEST(OwnerRecord, TheFoldersSitInTheMakersSharedFolder) {
  kvtest::ScratchDir dir;
  // The last argument replaces a value that is already set, so the lookups below resolve inside
  // the scratch folder.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(shared_folder(), dir.path() / "Tolvik");
  EXPECT_EQ(sdk_folder(), dir.path() / "Tolvik" / "sdk");
  EXPECT_EQ(owner_file_path(), dir.path() / "Tolvik" / "sharing-owner.json");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Tolvik"));  // not created by the lookup
}

}  // namespace

namespace {

// An ended process that nobody has reaped yet is no live owner.
TEST(OwnerRecord, AZombieIsNoLiveOwner) {
  // The child leaves through _exit, which skips the exit handlers and stream flushing it inherited
  // from the test process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Waits at most 200 times 10 ms, about 2 s, for the child to end. In the stat line the state
  // letter follows the command name's closing bracket, hence the search for ") Z".
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pid still exists here because waitpid has not been called, so a check for mere existence
  // would wrongly say yes.
  EXPECT_FALSE(plat::process_of_this_user_running(child));
  EXPECT_TRUE(plat::process_of_this_user_running(::getpid()));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(plat::process_of_this_user_running(child));
}

}  // namespace
