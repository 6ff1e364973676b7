// The install confirmation in the real program: a tagged install with consent sends its request
// once the sharing SDK has started from the library the content host serves; without consent
// nothing is sent.
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "platform/hive.hpp"
#include "tests/sharing_program/sharing_apps.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/tls_server.hpp"

namespace fs = std::filesystem;

namespace {

using kvtest::wait_until;

constexpr int kApiPort = 47802;
constexpr int kContentPort = 47803;
constexpr int kConfirmPort = 47804;
constexpr const char* kInstallerName = "Kalvora-Setup (c-abc123-p).exe";
constexpr const char* kLibraryPath = "/native_libs_v2/linux_amd64/libcorravine.so";

class InstallConfirmationProgram : public kvtest::SharingApps {
 protected:
  void SetUp() override {
    kvtest::SharingApps::SetUp();
    if (IsSkipped()) return;
    kvtest::test_pki();
    api.server().Post("/v2/consent", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true})", "application/json");
    });
    ASSERT_TRUE(api.start(kApiPort));

    // The signed double as the maker's content host ships it.
    const fs::path lib = dir.path() / "served" / "libcorravine.so";
    fs::create_directories(lib.parent_path());
    fs::copy_file(KV_DOUBLE_SO, lib);
    kvtest::sign_library(lib);
    library = kvtest::read_text(lib);
    signature = kvtest::read_text(lib.string() + ".minisig");
    content.server().Get(kLibraryPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(library, "application/octet-stream");
    });
    content.server().Get(
        std::string(kLibraryPath) + ".minisig",
        [this](const httplib::Request&, httplib::Response& res) { res.set_content(signature, "text/plain"); });
    ASSERT_TRUE(content.start(kContentPort));

    confirm.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok": 1, "data": {"clickId": 42}})", "application/json");
    });
    ASSERT_TRUE(confirm.start(kConfirmPort));
  }

  // A tagged install from a workink campaign: the installer's name as the set-up left it in the hive.
  kvtest::SharingApp& start_tagged(bool consent) {
    kvtest::SharingApp app = prepare(0, consent);
    plat::Hive hive(app.hive());
    EXPECT_TRUE(hive.write_string("Software\\Tolvik\\com.tolvik.kalvora", "InstallerName", kInstallerName));
    return start(std::move(app));
  }

  bool served(const std::string& path) const {
    for (const auto& request : content.requests())
      if (request.path == path) return true;
    return false;
  }

  kvtest::TlsServer api;
  kvtest::TlsServer content;
  kvtest::TlsServer confirm;
  std::string library;
  std::string signature;
};

TEST_F(InstallConfirmationProgram, WithConsentTheRequestReachesTheServiceOnceTheSdkHasStarted) {
  kvtest::SharingApp& app = start_tagged(true);
  ASSERT_TRUE(wait_until([&] { return !confirm.requests().empty(); }, std::chrono::seconds(90))) << app.log_text();
  // The library came from the content host, and the SDK ran it before anything was confirmed.
  EXPECT_TRUE(served(kLibraryPath));
  EXPECT_TRUE(served(std::string(kLibraryPath) + ".minisig"));
  EXPECT_THAT(app.log_text(), testing::HasSubstr(" sdk: start (new="));

  const auto request = confirm.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/_api/ostrel/confirm");
  EXPECT_EQ(request.header("x-secret-key"), config::build_settings().confirm_request_key);
  EXPECT_EQ(request.body, "");

  ASSERT_TRUE(wait_until([&] { return app.logged("workink: confirmed, click id stored"); }, std::chrono::seconds(30)))
      << app.log_text();
  EXPECT_THAT(kvtest::read_text(app.data_folder() / "workink.json"), testing::HasSubstr("\"state\": \"done\""));
  EXPECT_THAT(kvtest::read_text(shared() / "workink-confirmed.json"), testing::HasSubstr("\"confirmed\""));
  EXPECT_EQ(confirm.requests().size(), 1u);
  const std::string key(config::build_settings().confirm_request_key);
  EXPECT_THAT(app.log_text(), testing::Not(testing::HasSubstr(key)));
}

TEST_F(InstallConfirmationProgram, WithoutConsentNothingIsSent) {
  kvtest::SharingApp& app = start_tagged(false);
  ASSERT_TRUE(wait_until([&] { return app.logged("workink: tagged install, confirm window until "); },
                         std::chrono::seconds(60)))
      << app.log_text();
  // Time for a request the worker must not make.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(confirm.requests().empty());
  EXPECT_FALSE(served(kLibraryPath));
  EXPECT_THAT(kvtest::read_text(app.data_folder() / "workink.json"), testing::HasSubstr("\"state\": \"pending\""));
  EXPECT_FALSE(fs::exists(shared() / "workink-confirmed.json"));
}

}  // namespace
