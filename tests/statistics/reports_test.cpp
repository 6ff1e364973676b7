// The start-up report's cases as a table (events as the fake service receives them), the daily
// report's once-per-date rule and properties, and the uninstall report's address and properties.
#include <gtest/gtest.h>

#include <functional>

#include "shell/statistics/analytics_sender.hpp"
#include "shell/statistics/daily_report.hpp"
#include "shell/statistics/startup_report.hpp"
#include "shell/statistics/uninstall_report.hpp"
#include "tests/statistics/fake_analytics.hpp"

namespace kvtest {
namespace {

namespace st = tolvik::statistics;
using tolvik::AnalyticsStart;
using tolvik::AnalyticsState;
using tolvik::Campaign;
using Json = nlohmann::json;

// The crash event must give "boom" as its message and "0: Kalvora+0x10" as its stack, so the frame
// "0: x" under "backtrace:" must not run into the stack.
const std::string kCrashEntry =
    "2026-05-01 09:00:00Z (1777626000) v1.4.2 panic in thread 'battery' at app/battery.cpp:12: boom\n"
    "restarting hidden\nstack:\n   0: Kalvora+0x10\nbacktrace:\n   0: x\n---\n";
// Two numbers share the unit here: 31 must come out as hang_s and 33 as heartbeat_age_s.
const std::string kHangEntry =
    "2026-05-01 09:00:00Z (1777626000) v1.4.2 hang: main thread not responding for 31 s (heartbeat 33 s ago)\n"
    "restarting hidden\nstack:\n   0: libc.so.6+0x1\n---\n";

// One start of the app. arrange runs before the client exists, so what it puts into the state
// stands for what an earlier run left behind, and its folder is the client's data folder, where a
// case may place log files.
struct StartupCase {
  const char* name;
  std::function<void(AnalyticsState&, AnalyticsStart&, st::StartupFacts&, const std::filesystem::path&)> arrange;
  std::vector<std::string> events;  // as received, in order
  // May be null when the event names say enough. The state it gets was read back from the file
  // after the report; it is not the object that arrange filled.
  std::function<void(const std::vector<Json>&, const AnalyticsState&, const Json& common)> check;
};

// The order is part of the contract: app_first_run or installer_run comes before app_started, and
// what was found in the logs or settings comes after it.
const StartupCase kStartupCases[] = {
    {"first run of a new install, installer name new",
     [](AnalyticsState&, AnalyticsStart& start, st::StartupFacts& f, auto&) {
       start.new_install = true;
       f.installer_name = "Kalvora-Setup.exe";
       f.other_maker_apps = 2;
     },
     {"app_first_run", "app_started"},
     [](const auto& events, const AnalyticsState& s, const Json&) {
       const Json& p = events[0]["properties"];
       EXPECT_EQ(p["installer_name"], "Kalvora-Setup.exe");
       EXPECT_EQ(p["other_tolvik_apps"], 2);
       EXPECT_EQ(p["existing_install"], true);
       EXPECT_EQ(p["machine_seen_before"], true);
       EXPECT_EQ(p["$set"].dump(), R"({"machine_id":"mid"})");
       // The install time is the state's 1777629600 written as UTC. Without a campaign both
       // install fields are null, not left out, and the full string comparison also fails on an
       // extra key.
       EXPECT_EQ(p["$set_once"].dump(),
                 R"({"existing_install":true,"first_app_id":"kalvora","first_app_version":"1.4.2",)"
                 R"("install_campaign":null,"install_token":null,"installed_at":"2026-05-01T10:00:00Z"})");
       EXPECT_EQ(s.installer_name, "Kalvora-Setup.exe");
     }},
    {"installer run without campaign keeps a stored campaign",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts& f, auto&) {
       // The stored name differs from the one in the facts, which brings installer_run. The web
       // identity already matches the stored token, so no $identify is due.
       s.installer_name = "old.exe";
       s.campaign = Campaign{"oldtoken", std::nullopt};
       s.identified_web = "oldtoken";
       f.installer_name = "Kalvora-Setup.exe";
     },
     {"installer_run", "app_started"},
     [](const auto& events, const AnalyticsState& s, const Json& common) {
       // The event tells what this installer name holds, which is no token, while the campaign
       // stored earlier stays in the common properties.
       EXPECT_EQ(events[0]["properties"]["campaign_token"], nullptr);
       EXPECT_EQ(s.campaign, (Campaign{"oldtoken", std::nullopt}));
       EXPECT_EQ(common["install_token"], "oldtoken");
     }},
    {"installer run with a campaign written in upper case",
     [](AnalyticsState&, AnalyticsStart&, st::StartupFacts& f, auto&) {
       // The token is lower-cased before it is stored or sent, and the suffix P comes out as the
       // campaign "workink".
       f.installer_name = "Kalvora Setup (C-AB12CD34-P).exe";
     },
     {"installer_run", "$identify", "app_started"},
     [](const auto& events, const AnalyticsState& s, const Json& common) {
       EXPECT_EQ(events[0]["properties"]["campaign_token"], "ab12cd34");
       EXPECT_EQ(events[1]["properties"]["$anon_distinct_id"], "web-ab12cd34");
       // Laid down before the events, so they carry it.
       EXPECT_EQ(events[1]["properties"]["install_campaign"], "workink");
       EXPECT_EQ(s.identified_web, "ab12cd34");
       EXPECT_EQ(common["install_campaign"], "workink");
     }},
    {"the same token again",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts& f, auto&) {
       // Name, token and web identity all match the facts, so neither installer_run nor $identify
       // has a cause.
       s.installer_name = "x(c-ab12cd34).exe";
       s.campaign = Campaign{"ab12cd34", std::nullopt};
       s.identified_web = "ab12cd34";
       f.installer_name = "x(c-ab12cd34).exe";
     },
     {"app_started"},
     nullptr},
    {"a different token stored later",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts& f, auto&) {
       s.installer_name = "x(c-ab12cd34).exe";
       s.campaign = Campaign{"ab12cd34", std::nullopt};
       s.identified_web = "ab12cd34";
       // The new token stands in this name alone, so the identity sent must come from here and not
       // from the stored ab12cd34.
       f.installer_name = "y(c-zz99zz99).exe";
     },
     {"installer_run", "$identify", "app_started"},
     [](const auto& events, const AnalyticsState&, const Json&) {
       EXPECT_EQ(events[1]["properties"]["$anon_distinct_id"], "web-zz99zz99");
     }},
    {"crash log grown",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts& f, const std::filesystem::path& dir) {
       // The padding makes the file exactly 40000 bytes and runs into the entry without a line
       // break. The entry is far shorter than the 1000 bytes added since the stored length of
       // 39000, so it lies wholly in the new part.
       write_text(dir / "crash.log", std::string(40000 - kCrashEntry.size(), 'x') + kCrashEntry);
       s.crash_log_len = 39000;
       f.restarted = true;
       f.crash_loop_now = true;
     },
     {"app_started", "crash_detected"},
     [](const auto& events, const AnalyticsState& s, const Json&) {
       const Json& p = events[1]["properties"];
       EXPECT_EQ(p["kind"], "panic");
       EXPECT_EQ(p["message"], "boom");
       EXPECT_EQ(p["stack"], "0: Kalvora+0x10");
       EXPECT_EQ(p["crash_loop"], true);
       EXPECT_EQ(p["restarted"], true);
       // Storing the new length makes this entry an old one at the next start.
       EXPECT_EQ(s.crash_log_len, 40000u);
     }},
    {"crash log unchanged, hang log grown",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts&, const std::filesystem::path& dir) {
       write_text(dir / "crash.log", kCrashEntry);
       write_text(dir / "hang.log", kHangEntry);
       // The stored length equals the file's, so the crash entry counts as already reported
       // although it is still there to read.
       s.crash_log_len = kCrashEntry.size();
     },
     {"app_started", "app_hang"},
     [](const auto& events, const AnalyticsState& s, const Json&) {
       const Json& p = events[1]["properties"];
       EXPECT_EQ(p["kind"], "hang");
       EXPECT_EQ(p["hang_s"], 31);
       EXPECT_EQ(p["heartbeat_age_s"], 33);
       EXPECT_EQ(s.hang_log_len, kHangEntry.size());
     }},
    {"crash log gone",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts&, auto&) { s.crash_log_len = 500; },
     {"app_started"},
     [](const auto&, const AnalyticsState& s, const Json&) { EXPECT_EQ(s.crash_log_len, 0u); }},
    {"autostart changed in the system's settings, with consent",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts& f, auto&) {
       // A difference from the stored value is put down to the system's settings: the stored value
       // goes out as "from", the new one as "state".
       s.autostart_state = "on";
       f.consented = true;
       f.autostart_state = "disabledInWindows";
     },
     {"app_started", "autostart_changed"},
     [](const auto& events, const AnalyticsState& s, const Json&) {
       EXPECT_EQ(events[1]["properties"]["source"], "windows");
       EXPECT_EQ(events[1]["properties"]["from"], "on");
       EXPECT_EQ(events[1]["properties"]["state"], "disabledInWindows");
       EXPECT_EQ(s.autostart_state, "disabledInWindows");
     }},
    {"autostart changed without consent",
     [](AnalyticsState& s, AnalyticsStart&, st::StartupFacts& f, auto&) {
       s.autostart_state = "on";
       // Without consent no event goes out and the stored value is left alone.
       f.consented = false;
     },
     {"app_started"},
     [](const auto&, const AnalyticsState& s, const Json&) { EXPECT_EQ(s.autostart_state, "on"); }},
    {"consent and nothing stored yet: stored silently",
     [](AnalyticsState&, AnalyticsStart&, st::StartupFacts& f, auto&) {
       // There is no earlier value to compare with, so "off" becomes the baseline and no change is
       // reported.
       f.consented = true;
       f.autostart_state = "off";
     },
     {"app_started"},
     [](const auto&, const AnalyticsState& s, const Json&) { EXPECT_EQ(s.autostart_state, "off"); }},
};

// Each case takes the same path: arrange, build a client from the state, run the report, send the
// queue, then compare names, state file and properties. The fake is shared by the cases, while
// folder, state and client are new each time.
TEST(StartupReport, CasesAsTheServiceReceivesThem) {
  FakeAnalytics fake;
  ASSERT_TRUE(fake.started());
  for (const auto& c : kStartupCases) {
    ScratchDir dir;
    AnalyticsState state;
    state.installed_at = 1777629600;
    state.app_version = "1.4.2";
    AnalyticsStart start{kTestInstall, "mid", std::nullopt, false, false};
    st::StartupFacts f;
    f.data_folder = dir.path();
    f.app_id = "kalvora";
    f.app_version = "1.4.2";
    f.ui_language = "de";
    // Three days and five seconds after installed_at, so days_since_install must be 3, with the
    // rest dropped.
    f.now_secs = 1777629600 + 3 * 86400 + 5;
    // A little over two hours in milliseconds, cut to 2 in system_uptime_h.
    f.system_uptime_ms = 7'300'000;
    // Must come before the setup is filled: setup.state takes a copy, so a later change to the
    // state would not reach the client.
    c.arrange(state, start, f, dir.path());

    tolvik::AnalyticsClient::Setup setup;
    setup.host = fake.origin();
    setup.api_key = kTestKey;
    setup.install_id = kTestInstall;
    setup.data_folder = dir.path();
    setup.state = state;
    setup.clock = ManualClock{}.clock();
    tolvik::AnalyticsClient client(std::move(setup));
    st::run_startup_report(client, start, f);

    // Drops what the previous case sent. Nothing of this case is lost, since its events wait in
    // the queue until send_batches below.
    fake.clear();
    ASSERT_EQ(st::send_batches(client, st::AnalyticsAgent(std::chrono::seconds(5))), st::SendOutcome::Done) << c.name;
    std::vector<Json> events;
    // Flattened, so the comparison does not depend on how the events were split into batches.
    for (const auto& b : fake.batches())
      for (const auto& e : b) events.push_back(e);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e["event"]);
    EXPECT_EQ(names, c.events) << c.name;

    // Read from disk, so a state change that was kept in memory alone fails here.
    auto saved = st::read_analytics_state(dir / "analytics-state.json");
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(*saved, client.state_snapshot()) << c.name;
    for (const auto& e : events) {
      if (e["event"] != "app_started") continue;
      const Json& p = e["properties"];
      EXPECT_EQ(p["days_since_install"], 3) << c.name;
      EXPECT_EQ(p["system_uptime_h"], 2) << c.name;
      EXPECT_EQ(p["ui_language"], "de") << c.name;
      EXPECT_EQ(p["system_language"], nullptr) << c.name;
      EXPECT_EQ(p["$set"]["ui_language"], "de") << c.name;
    }
    if (c.check) c.check(events, *saved, client.common_properties());
  }
}

TEST(StartupReport, CountsTheMakersOtherApps) {
  ScratchDir dir;
  for (const char* name : {"com.tolvik.kalvora", "com.tolvik.other", "com.tolvik.third", "org.elsewhere"})
    std::filesystem::create_directories(dir / name);
  write_text(dir / "com.tolvik.file", "");
  EXPECT_EQ(st::count_other_maker_apps(dir.path(), "com.tolvik.", "com.tolvik.kalvora"), 3u);
  // A folder that does not exist and one that is not known both count as no apps, not as an error.
  EXPECT_EQ(st::count_other_maker_apps(dir / "missing", "com.tolvik.", "com.tolvik.kalvora"), 0u);
  EXPECT_EQ(st::count_other_maker_apps(std::nullopt, "com.tolvik.", "com.tolvik.kalvora"), 0u);
}

TEST(DailyReport, OncePerLocalDateAcrossRestarts) {
  ScratchDir dir;
  int gathered = 0;
  // daily_pass takes a function instead of ready facts, so it can decide on the date before
  // anything is gathered.
  auto gather = [&] {
    ++gathered;
    return st::DailyFacts{};
  };
  auto client = make_client("https://127.0.0.1:1", dir.path());
  EXPECT_TRUE(st::daily_pass(*client, "2026-05-01", gather));
  // Tracking daily_active does not wake the sender by itself, as the sender tests show, so this
  // wake comes from the pass.
  EXPECT_TRUE(client->wake_pending());
  EXPECT_FALSE(st::daily_pass(*client, "2026-05-01", gather));
  EXPECT_EQ(gathered, 1);  // a pass that sends nothing takes no counter

  tolvik::AnalyticsClient::Setup setup;
  setup.host = "https://127.0.0.1:1";
  setup.data_folder = dir.path();
  // A second client plays the restart with the state the first one saved. The dereference needs
  // that file to exist, so the pass itself must have written it.
  setup.state = *st::read_analytics_state(dir / "analytics-state.json");
  tolvik::AnalyticsClient restarted(std::move(setup));
  EXPECT_FALSE(st::daily_pass(restarted, "2026-05-01", gather));
  EXPECT_TRUE(st::daily_pass(restarted, "2026-05-02", gather));
  EXPECT_EQ(restarted.queue_snapshot().events.back()["event"], "daily_active");
  EXPECT_EQ(st::read_analytics_state(dir / "analytics-state.json")->last_daily, "2026-05-02");
}

TEST(DailyReport, Properties) {
  st::DailyFacts f;
  f.sharing_state = "delegated";
  f.sharing_owner_app = "Other App";
  // Times are cut to whole units: 150 s gives 2 minutes, and the uptime of 125 s gives 2 as well.
  f.sharing_seconds = 150;
  f.uptime_secs = 125;
  f.app_ram_bytes = 150u << 20;
  f.now_secs = 1777629600 + 86400 * 10;
  f.system_uptime_ms = 3'600'000 * 5 + 1;
  // The app's properties are laid over the others, so the event says "app wins". The $set block
  // still says "delegated" and must therefore be filled from the facts, not from the merged
  // properties.
  f.app_properties = {{"battery_present", true}, {"sharing_state", "app wins"}};
  auto p = st::daily_properties(f, "2026-05-11", 1777629600);
  EXPECT_EQ(p["is_sharing_owner"], false);
  EXPECT_EQ(p["sharing_owner_app"], "Other App");
  EXPECT_EQ(p["sharing_minutes"], 2);
  EXPECT_EQ(p["uptime_min"], 2);
  EXPECT_EQ(p["app_ram_mb"], 150);
  EXPECT_EQ(p["autostart_wanted"], nullptr);
  EXPECT_EQ(p["sdk_status_code"], nullptr);
  EXPECT_EQ(p["days_since_install"], 10);
  EXPECT_EQ(p["system_uptime_h"], 5);
  EXPECT_EQ(p["battery_present"], true);
  EXPECT_EQ(p["sharing_state"], "app wins");
  EXPECT_EQ(p["$set"].dump(), R"({"last_active_date":"2026-05-11","sharing_state":"delegated"})");
  f.sharing_state = "sharing";
  // An array has no keys to merge, so it is ignored and the other properties are still built.
  f.app_properties = Json::array({1});
  f.app_ram_bytes.reset();
  // The install time lies 50 s after now, as when a clock was set back. The age is held at 0 and
  // does not go negative.
  p = st::daily_properties(f, "2026-05-11", f.now_secs + 50);
  EXPECT_EQ(p["is_sharing_owner"], true);
  EXPECT_EQ(p["app_ram_mb"], nullptr);
  EXPECT_EQ(p["days_since_install"], 0);
  EXPECT_FALSE(p.contains("battery_present"));
}

TEST(UninstallReport, GoodbyeAddress) {
  struct Case {
    std::string site, language, version;
    std::optional<std::string> id;
    std::string want;
  };
  // "en" and "en-XA" get no language folder, while other languages are lower-cased, pt-BR giving
  // /pt-br/bye/. Trailing slashes of the site are removed. Values are percent-encoded, so "&x=1"
  // inside a version cannot become a parameter of its own, and without an id "i" is left out.
  const Case cases[] = {
      {"https://kalvora.tolvik.com", "de", "1.4.2", kTestInstall,
       std::string("https://kalvora.tolvik.com/de/bye/?a=kalvora&v=1.4.2&i=") + kTestInstall},
      {"https://kalvora.tolvik.com/", "en", "1.4.2", std::nullopt, "https://kalvora.tolvik.com/bye/?a=kalvora&v=1.4.2"},
      {"https://kalvora.tolvik.com//", "pt-BR", "0.3.5", std::nullopt,
       "https://kalvora.tolvik.com/pt-br/bye/?a=kalvora&v=0.3.5"},
      {"https://kalvora.tolvik.com", "en-XA", "1.4.2+b1&x=1", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
       "https://kalvora.tolvik.com/bye/?a=kalvora&v=1.4.2%2Bb1%26x%3D1&i=%7B0F8FAD5B-D9CB-469F-A165-70867728950E%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(st::bye_url(c.site, c.language, "kalvora", c.version, c.id), c.want);
}

TEST(UninstallReport, FolderChoiceAndProperties) {
  ScratchDir root;
  std::filesystem::create_directories(root / "roaming/app");
  write_text(root / "local/app/install-id", kTestInstall);
  std::vector<std::filesystem::path> candidates = {root / "roaming/app", root / "local/app", root / "tmp/app"};
  // roaming/app comes first and exists but holds no install-id, so the later folder with that file
  // wins.
  EXPECT_EQ(st::choose_uninstall_folder(candidates), root / "local/app");
  std::filesystem::remove_all(root / "local");
  // With no install-id left, a folder that exists is taken.
  EXPECT_EQ(st::choose_uninstall_folder(candidates), root / "roaming/app");
  std::filesystem::remove_all(root / "roaming");
  // When none exists the first candidate is the answer, so a caller may get a path that is not
  // there.
  EXPECT_EQ(st::choose_uninstall_folder(candidates), root / "roaming/app");

  st::UninstallFacts f;
  f.silent = true;
  f.installed_at = 1777629600;
  f.now_secs = 1777629600 + 86400 * 2 + 3;
  // The three seconds beyond two days show in uninstalled_at but not in the day count.
  EXPECT_EQ(st::uninstall_properties(f).dump(),
            R"({"$set":{"uninstalled":true,"uninstalled_after_days":2,"uninstalled_at":"2026-05-03T10:00:03Z"},)"
            R"("consented":false,"days_since_install":2,"had_install_id":false,"reinstall":false,"silent":true,)"
            R"("workink_click_id":null,"workink_pc_confirmed":false})");
  // On a reinstall the $set block stays empty, so nothing marks the app as uninstalled. An install
  // time of 0 gives null days, not a count from 1970.
  f.reinstall = true;
  f.installed_at = 0;
  auto p = st::uninstall_properties(f);
  EXPECT_EQ(p["$set"].dump(), "{}");
  EXPECT_EQ(p["days_since_install"], nullptr);

  // Both parts are needed: a done state without an id gives nothing, and neither does an id whose
  // state is pending.
  write_text(root / "workink.json", R"({"state":"done"})");
  EXPECT_EQ(st::done_click_id(root / "workink.json"), std::nullopt);
  write_text(root / "workink.json", R"({"state":"done","click_id":"c-1"})");
  EXPECT_EQ(st::done_click_id(root / "workink.json"), "c-1");
  write_text(root / "workink.json", R"({"state":"pending","click_id":"c-1"})");
  EXPECT_EQ(st::done_click_id(root / "workink.json"), std::nullopt);
  // The call gets the path alone, so a confirmation counts whichever app_id the file names.
  write_text(root / "confirmed.json", R"({"app_id":"x","state":"confirmed"})");
  EXPECT_TRUE(st::pc_confirmed(root / "confirmed.json"));
  EXPECT_FALSE(st::pc_confirmed(root / "missing.json"));
}

}  // namespace
}  // namespace kvtest
