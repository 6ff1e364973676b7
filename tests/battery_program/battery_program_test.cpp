// The built Kalvora and the built report program on recorded laptop batteries: umockdev puts each
// fixture in place of /sys, so both read /sys/class/power_supply as on a real machine. Kalvora
// needs a display and a session bus (ctest runs under dbus-run-session and xvfb-run).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/battery_report.hpp"
#include "app/history.hpp"
#include "platform/process.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/private_home.hpp"

namespace fs = std::filesystem;

namespace {

// A fixed path rather than a search through PATH; the tests check that it exists first and say how
// to install it.
constexpr const char* kUmockdevRun = "/usr/bin/umockdev-run";

fs::path fixture(const std::string& name) { return fs::path(KV_UMOCKDEV_FIXTURES) / (name + ".umockdev"); }

// Asks every 50 ms until done() is true or the limit has passed, on the steady clock so that a
// change of the system time can't stretch or cut the wait. The last call after the loop catches a
// condition that came true during the final sleep, and means that done() is asked once even with a
// limit of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The local date, not the UTC one, in the form the app's history uses. tm counts years from 1900
// and months from 0, so 126, 2 and 8 become "2026-03-08".
std::string today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Runs the report program under umockdev and gives back the XML it wrote, "" when it wrote none.
std::string report_of(const std::string& tree, const fs::path& out, int* exit_code = nullptr) {
  plat::SpawnOptions quiet;
  quiet.quiet = true;
  // Everything after "--" is the command that umockdev-run starts inside the faked system; what
  // stands before it are its own options.
  auto spawned = plat::spawn_process({kUmockdevRun, "-d", fixture(tree).string(), "--", KV_POWERCFG, "/batteryreport",
                                      "/xml", "/output", out.string()},
                                     quiet);
  // GoogleTest's ASSERT macros need a function that returns void, so a failed start is only
  // recorded here and the function goes on.
  EXPECT_TRUE(spawned.ok()) << spawned.error;
  const plat::ExitStatus st = plat::wait_process(spawned.pid, 30000);
  EXPECT_EQ(st.kind, plat::ExitStatus::Kind::Exited);
  if (exit_code) *exit_code = st.code;
  return kvtest::read_text(out);
}

TEST(ReportProgramOnABattery, XmlMatchesTheBattery) {
  ASSERT_TRUE(fs::exists(kUmockdevRun)) << "umockdev is installed by scripts/install-deps.sh";
  kvtest::ScratchDir dir;
  const std::string day = today_local();

  // µAh through the design voltage: 5.0 Ah and 4.5 Ah at 11.55 V.
  const std::string limit = report_of("charge_limit", dir / "limit.xml");
  EXPECT_NE(limit.find("<Id>BAT0</Id>"), std::string::npos) << limit;
  EXPECT_NE(limit.find("<DesignCapacity>57750</DesignCapacity>"), std::string::npos) << limit;
  EXPECT_NE(limit.find("<FullChargeCapacity>51975</FullChargeCapacity>"), std::string::npos) << limit;
  EXPECT_NE(limit.find("<CycleCount>321</CycleCount>"), std::string::npos) << limit;
  // The program's XML goes through the app's own decoder and condenser, which checks that the two
  // sides agree on the format and not just that the tags are there.
  auto r = kalvora::condense_report_text(kalvora::decode_report_bytes(limit));
  ASSERT_TRUE(r.report) << r.error_key;
  EXPECT_EQ(r.report->batteries, 1u);
  // The month's point is dated on its first day: the first 7 characters of "2026-03-08" plus "-01"
  // give "2026-03-01". The full capacity comes before the design capacity.
  EXPECT_EQ(r.report->points, (std::vector<kalvora::ReportPoint>{{day.substr(0, 7) + "-01", 51975, 57750}}));

  // Two packs summed; the mouse is no system battery.
  r = kalvora::condense_report_text(kalvora::decode_report_bytes(report_of("two_packs", dir / "two.xml")));
  ASSERT_TRUE(r.report) << r.error_key;
  EXPECT_EQ(r.report->batteries, 2u);
  EXPECT_EQ(r.report->design_mwh, 47200u);
  EXPECT_EQ(r.report->full_mwh, 41700u);
  // 695 is 240 + 455, the counts of the two packs added up, where the page's snapshot of such a
  // pair shows only the higher count.
  EXPECT_EQ(r.report->cycles, 695u);

  // Capacities known only in mAh are not written under names that promise mWh.
  const std::string mah = report_of("mah_only", dir / "mah.xml");
  EXPECT_NE(mah.find("<CycleCount>57</CycleCount>"), std::string::npos) << mah;
  // This one ending matches the closing tags of both the design and the full charge capacity.
  EXPECT_EQ(mah.find("Capacity>"), std::string::npos) << mah;
  EXPECT_EQ(mah.find("<HistoryEntry"), std::string::npos) << mah;
  r = kalvora::condense_report_text(kalvora::decode_report_bytes(mah));
  ASSERT_TRUE(r.report) << r.error_key;
  // Unknown has to stay empty; a 0 would read as a measured capacity.
  EXPECT_EQ(r.report->design_mwh, std::nullopt);
  EXPECT_EQ(r.report->full_mwh, std::nullopt);
}

// Runs the real app under umockdev in a home folder of its own. A test writes the files the app
// should find, calls start() once and then watches the data folder; TearDown ends every process
// that was started.
class KalvoraOnABattery : public testing::Test {
 protected:
  void SetUp() override {
    // No display means that the test can't run and is skipped, while a missing umockdev-run counts
    // as a failure.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(fs::exists(kUmockdevRun)) << "umockdev is installed by scripts/install-deps.sh";
    kvtest::make_private_home(dir_.path());
  }
  // Killing pid_ alone would end umockdev-run and could leave the app running, so processes are
  // found by their environment instead. This also runs after a skip or a failed start, when pid_
  // is still -1.
  void TearDown() override {
    // umockdev-run and Kalvora under it, and whatever Kalvora started, all carry our HOME.
    const std::string marker = "HOME=" + (dir_ / "home").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Only the folders of /proc whose names are all digits belong to processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string environ = kvtest::read_text(entry.path() / "environ");
      // Entries in environ end with a NUL byte. Matching it too keeps a longer path with the same
      // beginning, such as ".../home2", from being taken for ours.
      if (environ.find(marker + '\0') != std::string::npos) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
    // Collects the killed child, so that it does not stay behind as a zombie.
    if (pid_ > 0) plat::wait_process(pid_, 5000);
  }

  void start(const std::string& tree) {
    plat::SpawnOptions o;
    o.env = kvtest::private_home_env(dir_.path());
    // Variables set in the shell that runs the tests would be inherited, so these are removed to
    // keep them from changing how the app behaves.
    o.unset_env = {"TOLVIK_FAKE_BATTERY", "TOLVIK_TEST_PANIC", "TOLVIK_TEST_PANIC_AFTER"};
    o.quiet = true;
    auto spawned =
        plat::spawn_process({kUmockdevRun, "-d", fixture(tree).string(), "--", KV_KALVORA_BIN, "--autostart"}, o);
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(spawned.ok()) << spawned.error;
    pid_ = spawned.pid;
  }

  // Has to name the folder the app itself picks under the environment from private_home_env, or
  // the consent is written where the app never looks.
  fs::path data_folder() const { return dir_ / "config" / "com.tolvik.kalvora"; }

  kvtest::ScratchDir dir_;
  pid_t pid_ = -1;
};

TEST_F(KalvoraOnABattery, AConsentedStartStoresTheDailyReading) {
  // Written before the start, so the app finds the consent when it first looks. Version 2 is the
  // one the app currently asks for.
  kvtest::write_text(data_folder() / "consent.json",
                     "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"Agreed\"\n}");
  start("charge_limit");
  const fs::path history = kalvora::history_path(data_folder());
  std::optional<std::vector<kalvora::DayReading>> readings;
  // The lambda keeps what it read in readings, so the file isn't read again after the wait. The
  // app's log is added to the message when the minute runs out.
  EXPECT_TRUE(
      wait_until([&] { return (readings = kalvora::read_history(history)).has_value(); }, std::chrono::seconds(60)))
      << kvtest::read_text(data_folder() / "app.log");
  ASSERT_TRUE(readings);
  EXPECT_EQ(*readings, (std::vector<kalvora::DayReading>{{today_local(), 51975, 57750, 321}}));
}

}  // namespace
