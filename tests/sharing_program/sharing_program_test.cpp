// Three real processes of the test build on one shared folder: exactly one becomes the sharing
// owner and runs the signed library double; the others delegate to it. Killing the owner hands
// sharing to a delegate in its next election cycle. Needs a display (ctest runs under xvfb-run).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/tls_server.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kApiPort = 47802;
constexpr const char* kOwnerLine = " sdk: this app now shares for the PC (owner)\n";
constexpr const char* kDelegateLine = " sdk: sharing is handled by Kalvora\n";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

void run(const std::vector<std::string>& argv) {
  plat::SpawnOptions o;
  o.search_path = true;
  o.quiet = true;
  auto s = plat::spawn_process(argv, o);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(plat::wait_process(s.pid, 30'000).success());
}

class SharingProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    consent_api.server().Post("/v2/consent", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true})", "application/json");
    });
    ASSERT_TRUE(consent_api.start(kApiPort));
    // The library double, signed with the test build's key, already in the shared folder.
    const fs::path lib = shared() / "sdk" / "native_libs_v2" / "linux_amd64" / "libcorravine.so";
    fs::create_directories(lib.parent_path());
    fs::copy_file(KV_DOUBLE_SO, lib);
    run({"minisign", "-S", "-s", KV_SIGNING_KEY, "-m", lib.string(), "-t", "file:libcorravine.so version:2.3.4"});
  }
  void TearDown() override {
    for (auto& app : apps) {
      plat::kill_process(app.pid, SIGKILL);
      plat::wait_process(app.pid, 5000);
    }
    // The owner's watcher and anything else started with these folders.
    const std::string marker = "XDG_DATA_HOME=" + (dir.path() / "data").string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string environ = kvtest::read_text(entry.path() / "environ");
      if (environ.find(marker + '\0') != std::string::npos) plat::kill_process(std::stoi(name), SIGKILL);
    }
  }

  fs::path shared() const { return dir.path() / "data" / "Tolvik"; }

  struct App {
    pid_t pid = -1;
    fs::path root;
    fs::path log() const { return root / "config" / "com.tolvik.kalvora" / "app.log"; }
    std::string log_text() const { return kvtest::read_text(log()); }
    bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }
  };

  // Own home, settings and runtime folders (so single-instance does not join them), one shared
  // local data folder, and consent already given.
  App start(int n) {
    App app;
    app.root = dir.path() / ("app" + std::to_string(n));
    for (const char* sub : {"home", "config", "state", "cache", "tmp", "run"}) fs::create_directories(app.root / sub);
    fs::permissions(app.root / "run", fs::perms::owner_all, fs::perm_options::replace);
    kvtest::write_text(app.root / "config" / "com.tolvik.kalvora" / "consent.json",
                       "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"Agreed\"\n}");
    plat::SpawnOptions options;
    options.quiet = true;
    options.env = {{"HOME", (app.root / "home").string()},
                   {"XDG_CONFIG_HOME", (app.root / "config").string()},
                   {"XDG_DATA_HOME", (dir.path() / "data").string()},
                   {"XDG_STATE_HOME", (app.root / "state").string()},
                   {"XDG_CACHE_HOME", (app.root / "cache").string()},
                   {"TMPDIR", (app.root / "tmp").string()},
                   {"XDG_RUNTIME_DIR", (app.root / "run").string()},
                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                   {"TOLVIK_UPDATE_OFF", "1"},
                   {"TOLVIK_TEST_NO_EXIT_GUARD", "1"}};
    options.unset_env = {"TOLVIK_TEST_PANIC", "TOLVIK_TEST_PANIC_AFTER"};
    auto spawned = plat::spawn_process({KV_KALVORA_TEST_BIN, "--autostart"}, options);
    EXPECT_TRUE(spawned.ok()) << spawned.error;
    app.pid = spawned.pid;
    return app;
  }

  int owners() const {
    int n = 0;
    for (const auto& app : apps) n += app.logged(kOwnerLine) ? 1 : 0;
    return n;
  }

  kvtest::ScratchDir dir;
  kvtest::TlsServer consent_api;
  std::vector<App> apps;
};

TEST_F(SharingProgram, ThreeProcessesElectOneOwnerAndADelegateTakesOverWhenItIsKilled) {
  for (int i = 0; i < 3; ++i) apps.push_back(start(i));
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
  auto owner = std::find_if(apps.begin(), apps.end(), [](const App& a) { return a.logged(kOwnerLine); });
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
  std::vector<App*> rest;
  for (auto& app : apps)
    if (app.pid != owner->pid) rest.push_back(&app);
  // The kernel freed the dead owner's lock: a delegate wins it within one 10 s cycle, without
  // waiting for the dead process.
  ASSERT_TRUE(
      wait_until([&] { return rest[0]->logged(kOwnerLine) || rest[1]->logged(kOwnerLine); }, std::chrono::seconds(25)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int new_owners = (rest[0]->logged(kOwnerLine) ? 1 : 0) + (rest[1]->logged(kOwnerLine) ? 1 : 0);
  EXPECT_EQ(new_owners, 1);
  App* next = rest[0]->logged(kOwnerLine) ? rest[0] : rest[1];
  ASSERT_TRUE(wait_until([&] { return next->logged(" sdk: start (new="); }, std::chrono::seconds(30)))
      << next->log_text();
  // Each app posted the consent for the one device once; the new owner finds it on record.
  EXPECT_EQ(consent_api.requests().size(), 3u);
  EXPECT_THAT(next->log_text(), testing::Not(testing::HasSubstr(" sdk: consent recorded\n")));
  for (auto* app : rest)
    EXPECT_THAT(app->log_text(), testing::Not(testing::HasSubstr("waiting for the previous owner")));
}

}  // namespace
