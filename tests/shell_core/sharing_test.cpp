#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/sdk_client.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/sharing.hpp"
#include "shell/startup/process_cells.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/fake_app.hpp"

using namespace tolvik;
using kvtest::read_text;
using kvtest::ScratchDir;
using kvtest::write_text;

namespace {

using kvtest::FakeApp;

// sdk_key_cell is write-once per process; ctest runs each case in its own process.
TEST(Sharing, WithoutABuiltInKeyNothingStarts) {
  ScratchDir dir;
  set_app_log_folder(dir.path());
  sdk_key_cell().set({"kalvora", " \t "});
  SharingStatus status;
  FakeApp app;
  start_sharing(status, app);
  EXPECT_THAT(read_text(dir.path() / "app.log"), testing::EndsWith(" sdk: no API key built in, sharing disabled\n"));
  auto info = sdk_info(status);
  EXPECT_FALSE(info.integrated);
  EXPECT_EQ(info.state, "off");
  EXPECT_EQ(status.generation.load(), 0u);
  EXPECT_EQ(
      to_json(info).dump(),
      R"({"integrated":false,"state":"off","detail":null,"owner":null,"deviceId":null,"nativeVersion":null,"running":false})");
}

// The maker's other apps read the owner record: a stopped owner takes its own record away and
// leaves another process's alone.
TEST(Sharing, StopDeletesTheOwnerRecordOnlyWhenItNamesThisProcess) {
  ScratchDir dir;
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  set_app_log_folder(dir.path());
  auto record = dir.path() / "Tolvik" / "sharing-owner.json";
  auto owner_of = [](const std::string& pid) {
    return "{\n  \"appId\": \"other\",\n  \"appName\": \"Other\",\n  \"pid\": " + pid +
           ",\n  \"deviceId\": null,\n  \"since\": 1\n}";
  };
  for (const std::string& pid : {std::to_string(getppid()), std::string("\"") + std::to_string(getpid()) + "\""}) {
    write_text(record, owner_of(pid));
    SharingStatus status;
    stop_sharing(status);
    EXPECT_TRUE(std::filesystem::exists(record)) << pid;
  }
  write_text(record, "\xEF\xBB\xBF" + owner_of(std::to_string(getpid())));
  SharingStatus status;
  stop_sharing(status);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(sdk_info(status).state, "off");
  stop_sharing(status);  // nothing left to delete
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace

namespace {

// A stop takes the client out, shuts it down (its update thread is told to end) and moves the
// generation on, so the sharing thread starts nothing more.
TEST(Sharing, StopShutsTheRunningClientDown) {
  ScratchDir dir;
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  set_app_log_folder(dir.path());
  auto client = sdk::create_sdk({std::string("k"), "Kalvora", "1.0.0", "kalvora"}, dir.path() / "sdk");
  ASSERT_TRUE(client.ok());
  SharingStatus status;
  status.client.set(*client);
  const auto before = status.generation.load();
  stop_sharing(status);
  EXPECT_TRUE((*client)->update_stop->load());
  EXPECT_FALSE(status.client.get());
  EXPECT_EQ(status.generation.load(), before + 1);
  EXPECT_EQ(sdk_info(status).state, "off");
}

}  // namespace
