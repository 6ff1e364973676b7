// The app's commands and its analytics properties.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "app/app_commands.hpp"
#include "app/battery_report.hpp"
#include "app/battery_thread.hpp"
#include "app/history.hpp"
#include "platform/panic.hpp"
#include "tests/battery/support.hpp"
#include "tests/support/page_reply.hpp"

namespace {

using namespace kalvora;
using namespace std::chrono_literals;

// Sends commands to app_invoke_handler as a page would and checks the replies, the recorded
// analytics events and the analytics properties. call() ties a reply to a future, so a test can
// keep one command open while it sends another, and wait() collects the result. The command tests
// run start() first, since it registers the AppState that the commands share with the test. Report
// runs finish on another thread, so flags are polled and the recorder is locked.
struct Answer {
  bool ok = false;
  fw::Json value;
};

class Commands : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  kvtest::FakeApp app;
  std::shared_ptr<kvtest::Recorder> rec = std::make_shared<kvtest::Recorder>();
  std::shared_ptr<AppServices> svc;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  // Registers only the services; the AppState waits for start(), so AnalyticsProperties can ask
  // for the properties while no state exists.
  void SetUp() override {
    svc = kvtest::fake_services(rec, dir.path());
    // Report runs wait for real processes here.
    svc->clock.steady_now = [] { return std::chrono::steady_clock::now(); };
    // Cuts a sleep to at most 5 ms: polling still gives the child process time, and the 1200 ms
    // pause of a sample report hardly slows the test.
    svc->clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(std::min(d, 5ms)); };
    app.state().manage(svc);
  }
  void start(SampleMode mode) {
    state->sample_mode = mode;
    app.state().manage(state);
  }
  std::future<Answer> call(const std::string& cmd) {
    // The reply callback shares ownership of the promise, because the reply may come after call()
    // has returned. It may answer just once: a second set_value would throw.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    fw::Invoke inv;
    inv.command = cmd;
    app_invoke_handler(app, inv, kvtest::page_reply([p](bool ok, const fw::Json& v) { p->set_value({ok, v}); }));
    return f;
  }
  Answer wait(std::future<Answer>& f) {
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  // The script receives the path of the XML file it has to write as $4.
  void report_script(const std::string& body) {
    const auto program = dir.path() / "bin" / "powercfg";
    kvtest::write_text(program, "#!/bin/sh\n" + body + "\n");
    ::chmod(program.c_str(), 0755);
    svc->report_program = [program](fw::AppHandle&) { return program; };
  }
  std::size_t report_events() {
    std::lock_guard l(rec->mutex);
    std::size_t n = 0;
    for (const auto& [name, props] : rec->tracked) n += name == "battery_report_run";
    return n;
  }
};

TEST_F(Commands, RefreshGetStateAndUnknownNames) {
  start(kRealBattery);
  auto none = call("get_state");
  EXPECT_TRUE(wait(none).value.is_null());
  auto r = call("refresh");  // no thread listens: still answered
  auto a = wait(r);
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());

  BatterySnapshot s;
  s.has_battery = true;
  s.percent = 87;
  state->snapshot.set(s);
  auto got = call("get_state");
  auto g = wait(got);
  EXPECT_EQ(g.value["percent"], 87);
  EXPECT_EQ(g.value["state"], "unknown");

  auto bad = call("get_State");
  auto b = wait(bad);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value, "command get_State not found");
}

TEST_F(Commands, RunReportTwiceAtOnce) {
  start(kRealBattery);
  // The script holds the first run open until report.xml.go appears next to the output file, so
  // the second call surely meets a running report.
  report_script(fmt::format("while [ ! -e \"$4.go\" ]; do sleep 0.01; done\ncp '{}/reports/realistic.xml' \"$4\"",
                            KV_BATTERY_FIXTURES));
  auto first = call("run_report");
  for (int i = 0; i < 2000 && !state->report_running.get(); ++i) std::this_thread::sleep_for(1ms);
  auto second = call("run_report");
  auto s = wait(second);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "A report is already being made.");
  // Still pending: the refused call neither ended nor replaced the first run.
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);

  kvtest::write_text(dir.path() / "report.xml.go", "");
  auto f = wait(first);
  ASSERT_TRUE(f.ok) << f.value;
  EXPECT_EQ(f.value["batteries"], 1);
  EXPECT_EQ(f.value["points"].size(), 3u);
  // Two calls, one event: the refused run is not tracked.
  EXPECT_EQ(report_events(), 1u);
  EXPECT_EQ(rec->tracked[0].second.dump(), R"({"ok":true,"sample":false})");
  EXPECT_FALSE(state->report_running.get());
}

TEST_F(Commands, FailedOrPanickingJobClearsTheFlag) {
  start(kRealBattery);
  report_script("exit 1");
  auto f = call("run_report");
  auto a = wait(f);
  EXPECT_EQ(a.value, "The system couldn't make a battery report on this computer.");
  // The flag may drop shortly after the reply. The next run_report would be refused if it were
  // sent while the flag is still up.
  for (int i = 0; i < 2000 && state->report_running.get(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(state->report_running.get());

  // Panics inside the job instead of returning a child; the job has to turn that into an error
  // reply and still lower the flag.
  svc->spawn_child = [](const std::vector<std::string>&, std::string&) -> std::unique_ptr<ChildProcess> {
    plat::panic("spawn exploded");
  };
  auto p = call("run_report");
  auto b = wait(p);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value, "The report stopped unexpectedly (spawn exploded).");
  for (int i = 0; i < 2000 && state->report_running.get(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(state->report_running.get());
  std::lock_guard l(rec->mutex);
  ASSERT_EQ(rec->tracked.size(), 2u);
  EXPECT_EQ(rec->tracked[1].second["ok"], false);
}

TEST_F(Commands, HistoryOfTheRealBattery) {
  start(kRealBattery);
  auto empty = call("get_history");
  EXPECT_EQ(wait(empty).value, fw::Json::parse(R"({"sample":false,"readings":[],"report":null})"));

  // Stored rows are positional (date, full, design, cycles), while the reply below names each
  // value.
  kvtest::write_text(dir.path() / "history.json", R"([["2026-03-07",48200,52400,null]])");
  const Report old{7, 1, 52400, 48200, 187, {{"2026-03-01", 48200, 52400}}};
  ASSERT_FALSE(write_report_json(dir.path() / "report.json", old));
  // A sample report beside the real one must not be picked up: createdAt has to stay 7.
  ASSERT_FALSE(write_report_json(dir.path() / "report-sample.json", Report{}));
  report_script("exit 1");  // a failed run keeps the stored report
  auto failed = call("run_report");
  EXPECT_FALSE(wait(failed).ok);
  auto h = call("get_history");
  auto v = wait(h).value;
  EXPECT_EQ(v["sample"], false);
  EXPECT_EQ(v["readings"],
            fw::Json::parse(R"([{"date":"2026-03-07","fullMwh":48200,"designMwh":52400,"cycles":null}])"));
  EXPECT_EQ(v["report"]["createdAt"], 7);
  EXPECT_EQ(v["report"]["cycles"], 187);
}

TEST_F(Commands, HistoryRepliesWithAtMostTheNewest1200) {
  start(kRealBattery);
  std::vector<DayReading> list;
  // Days run from d1000 to d2299. Keeping the newest 1200 of 1300 drops the first 100, so the
  // reply starts at d1100.
  for (int i = 0; i < 1300; ++i) list.push_back({"d" + std::to_string(1000 + i), 1, 2, std::nullopt});
  kvtest::write_text(dir.path() / "history.json", history_to_text(list));
  auto h = call("get_history");
  auto v = wait(h).value;
  ASSERT_EQ(v["readings"].size(), 1200u);
  EXPECT_EQ(v["readings"].front()["date"], "d1100");
  EXPECT_EQ(v["readings"].back()["date"], "d2299");
}

TEST_F(Commands, HistoryOfTheSampleBattery) {
  start(0);
  // This file belongs to the real battery; in sample mode its row must not show up in the
  // readings.
  kvtest::write_text(dir.path() / "history.json", R"([["2026-03-07",1,2,null]])");
  auto before = call("get_history");
  EXPECT_EQ(wait(before).value, fw::Json::parse(R"({"sample":true,"readings":[],"report":null})"));

  BatterySnapshot s;
  s.sample = true;
  s.design_mwh = 52400;
  s.full_mwh = 48200;
  s.cycles = 187;
  state->snapshot.set(s);
  auto run = call("run_report");
  auto r = wait(run);
  ASSERT_TRUE(r.ok) << r.value;
  auto h = call("get_history");
  auto v = wait(h).value;
  EXPECT_EQ(v["sample"], true);
  ASSERT_EQ(v["readings"].size(), 301u);
  EXPECT_EQ(v["readings"].back()["date"], "2026-03-08");
  // The sample run was stored too: get_history returns the very report that run_report answered
  // with.
  EXPECT_EQ(v["report"], r.value);
  EXPECT_EQ(rec->tracked.at(0).second.dump(), R"({"ok":true,"sample":true})");
}

// Null stands for a value that isn't known yet, whereas the setting and the day count fall back to
// false and 0.
TEST_F(Commands, AnalyticsProperties) {
  // Before the app's state exists.
  EXPECT_EQ(app_analytics_props(app).dump(),
            R"({"battery_present":null,"kalvora_pct":null,"battery_cycles":null,"notify_at_80_on":false,)"
            R"("history_days":0,"sample_data":null})");
  start(kRealBattery);
  BatterySnapshot s;
  s.has_battery = true;
  s.health = 91.5;
  s.cycles = 187;
  state->snapshot.set(s);
  rec->settings["notifyAt80"] = true;
  kvtest::write_text(dir.path() / "history.json", R"([["2026-03-06",1,2,null],["2026-03-07",1,2,3]])");
  // 91.5 is rounded to a whole percent but stays a floating-point number, hence 92.0 in the dump.
  // The two stored rows make history_days 2.
  auto p = app_analytics_props(app);
  EXPECT_EQ(p.dump(), R"({"battery_present":true,"kalvora_pct":92.0,"battery_cycles":187,"notify_at_80_on":true,)"
                      R"("history_days":2,"sample_data":false})");

  state->snapshot.set(BatterySnapshot{});  // no battery
  p = app_analytics_props(app);
  EXPECT_EQ(p["battery_present"], false);
  EXPECT_TRUE(p["kalvora_pct"].is_null());
  EXPECT_TRUE(p["battery_cycles"].is_null());
}

}  // namespace
