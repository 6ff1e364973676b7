// Real processes of the test build in a scratch folder: each app has its own home, settings and
// runtime folders (so single-instance does not join them) and all share one local data folder.
// Needs a display (ctest runs under xvfb-run).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace kvtest {

// Tests the condition about every 100 ms and once more after the deadline, so a change during the
// last sleep still counts. A limit of zero gives a single test.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Runs a command found on PATH and allows it 30 s. A failed ASSERT ends this helper only; the
// calling test goes on, marked as failed.
inline void run_tool(const std::vector<std::string>& argv) {
  plat::SpawnOptions o;
  o.search_path = true;
  o.quiet = true;
  auto s = plat::spawn_process(argv, o);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(plat::wait_process(s.pid, 30'000).success());
}

// Signs `library` with the test build's key, as the maker's content host ships it (`<file>.minisig`).
inline void sign_library(const std::filesystem::path& library) {
  // Without -x, minisign puts the signature next to the file under its name plus ".minisig".
  run_tool(
      {"minisign", "-S", "-s", KV_SIGNING_KEY, "-m", library.string(), "-t", "file:libcorravine.so version:2.3.4"});
}

// One app process and its folders. The paths all derive from root, so they are valid as soon as
// prepare has set it; pid stays -1 until start.
struct SharingApp {
  pid_t pid = -1;
  std::filesystem::path root;
  std::filesystem::path data_folder() const { return root / "config" / "com.tolvik.kalvora"; }
  std::filesystem::path log() const { return data_folder() / "app.log"; }
  std::string log_text() const { return read_text(log()); }
  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }
  std::filesystem::path hive() const { return root / "config" / "Tolvik" / "hkcu.json"; }
};

class SharingApps : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only. A derived SetUp has to check IsSkipped() after
    // calling this one, or it would go on to start its servers.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  void TearDown() override {
    for (auto& app : apps) {
      // Each app is killed and then waited for, so that it is reaped before the scan below.
      plat::kill_process(app.pid, SIGKILL);
      plat::wait_process(app.pid, 5000);
    }
    // The owner's watcher and anything else started with these folders.
    const std::string marker = "XDG_DATA_HOME=" + (dir.path() / "data").string();
    // With the error code, a /proc that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Only names made of digits are processes. Skipping the rest also keeps std::stoi from
      // throwing on an entry such as "self".
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string environ = read_text(entry.path() / "environ");
      // Entries in environ end with a NUL byte. Including it in the search matches the whole
      // value, so a path ending in "/data" does not also match one ending in "/data2". Child
      // processes are found because they inherit the variable.
      if (environ.find(marker + '\0') != std::string::npos) plat::kill_process(std::stoi(name), SIGKILL);
    }
  }

  std::filesystem::path shared() const { return dir.path() / "data" / "Tolvik"; }

  // Folders of app `n`, with consent already given when `consent`; started by start().
  SharingApp prepare(int n, bool consent = true) {
    SharingApp app;
    app.root = dir.path() / ("app" + std::to_string(n));
    for (const char* sub : {"home", "config", "state", "cache", "tmp", "run"})
      std::filesystem::create_directories(app.root / sub);
    // The XDG rules require the runtime folder to be accessible to its owner alone, so the mode is
    // set explicitly and does not depend on the umask.
    std::filesystem::permissions(app.root / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Without consent no file is written, and the app starts as one that has not been agreed to
    // yet.
    if (consent) {
      write_text(app.data_folder() / "consent.json",
                 "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"Agreed\"\n}");
    }
    return app;
  }

  // The returned reference points into apps. Another start can make the vector grow and move its
  // elements, so look apps up again after the last start and do not keep earlier references.
  SharingApp& start(SharingApp app) {
    plat::SpawnOptions options;
    options.quiet = true;
    // Every folder but XDG_DATA_HOME lies under the app's own root. That one is common to all
    // apps, which lets them meet over the same owner record, and TearDown searches for exactly
    // this text to find leftover processes.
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
    // Removes these from the inherited environment, so values set for the test run do not reach
    // the app.
    options.unset_env = {"TOLVIK_TEST_PANIC", "TOLVIK_TEST_PANIC_AFTER"};
    auto spawned = plat::spawn_process({KV_KALVORA_TEST_BIN, "--autostart"}, options);
    EXPECT_TRUE(spawned.ok()) << spawned.error;
    app.pid = spawned.pid;
    apps.push_back(std::move(app));
    return apps.back();
  }

  ScratchDir dir;
  std::vector<SharingApp> apps;
};

}  // namespace kvtest
