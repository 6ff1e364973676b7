// Three real processes of the test build on one shared folder: exactly one becomes the sharing
// owner and runs the signed library double; the others delegate to it. Killing the owner hands
// sharing to a delegate in its next election cycle. Needs a display (ctest runs under xvfb-run).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/sharing_program/sharing_apps.hpp"
#include "tests/support/tls_server.hpp"

namespace fs = std::filesystem;

namespace {

using kvtest::wait_until;

constexpr int kApiPort = 47802;
constexpr const char* kOwnerLine = " sdk: this app now shares for the PC (owner)\n";
constexpr const char* kDelegateLine = " sdk: sharing is handled by Kalvora\n";

class SharingProgram : public kvtest::SharingApps {
 protected:
  void SetUp() override {
    kvtest::SharingApps::SetUp();
    if (IsSkipped()) return;
    consent_api.server().Post("/v2/consent", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true})", "application/json");
    });
    ASSERT_TRUE(consent_api.start(kApiPort));
    // The library double, signed with the test build's key, already in the shared folder.
    const fs::path lib = shared() / "sdk" / "native_libs_v2" / "linux_amd64" / "libcorravine.so";
    fs::create_directories(lib.parent_path());
    fs::copy_file(KV_DOUBLE_SO, lib);
    kvtest::sign_library(lib);
  }

  int owners() const {
    int n = 0;
    for (const auto& app : apps) n += app.logged(kOwnerLine) ? 1 : 0;
    return n;
  }

  kvtest::TlsServer consent_api;
};

TEST_F(SharingProgram, ThreeProcessesElectOneOwnerAndADelegateTakesOverWhenItIsKilled) {
  for (int i = 0; i < 3; ++i) start(prepare(i));
  ASSERT_TRUE(wait_until(
      [&] {
        int delegates = 0;
        for (const auto& app : apps) delegates += app.logged(kDelegateLine) ? 1 : 0;
        return owners() == 1 && delegates == 2;
      },
      std::chrono::seconds(60)))
      << apps[0].log_text() << "\n--\n"
      << apps[1].log_text() << "\n--\n"
      << apps[2].log_text();
  auto owner = std::find_if(apps.begin(), apps.end(), [](const kvtest::SharingApp& a) { return a.logged(kOwnerLine); });
  // The owner runs the verified double and shares; its record names it.
  ASSERT_TRUE(wait_until([&] { return owner->logged(" sdk: start (new=true)\n"); }, std::chrono::seconds(30)))
      << owner->log_text();
  EXPECT_THAT(owner->log_text(), testing::HasSubstr(" sdk: consent recorded\n"));
  EXPECT_THAT(owner->log_text(), testing::HasSubstr(" sdk: initialized, native Some(\"2.3.4\")\n"));
  EXPECT_THAT(kvtest::read_text(shared() / "sharing-owner.json"),
              testing::HasSubstr("\"pid\": " + std::to_string(owner->pid) + ",\n"));
  EXPECT_THAT(owner->log_text(), testing::Not(testing::HasSubstr("5f0c7a1e")));  // the key never reaches a log

  plat::kill_process(owner->pid, SIGKILL);
  plat::wait_process(owner->pid, 5000);
  std::vector<kvtest::SharingApp*> rest;
  for (auto& app : apps)
    if (app.pid != owner->pid) rest.push_back(&app);
  // The kernel freed the dead owner's lock: a delegate wins it within one 10 s cycle, without
  // waiting for the dead process.
  ASSERT_TRUE(
      wait_until([&] { return rest[0]->logged(kOwnerLine) || rest[1]->logged(kOwnerLine); }, std::chrono::seconds(25)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int new_owners = (rest[0]->logged(kOwnerLine) ? 1 : 0) + (rest[1]->logged(kOwnerLine) ? 1 : 0);
  EXPECT_EQ(new_owners, 1);
  kvtest::SharingApp* next = rest[0]->logged(kOwnerLine) ? rest[0] : rest[1];
  ASSERT_TRUE(wait_until([&] { return next->logged(" sdk: start (new="); }, std::chrono::seconds(30)))
      << next->log_text();
  // Each app posted the consent for the one device once; the new owner finds it on record.
  EXPECT_EQ(consent_api.requests().size(), 3u);
  EXPECT_THAT(next->log_text(), testing::Not(testing::HasSubstr(" sdk: consent recorded\n")));
  for (auto* app : rest)
    EXPECT_THAT(app->log_text(), testing::Not(testing::HasSubstr("waiting for the previous owner")));
}

}  // namespace
