// The battery thread: consent gate, cadence, forced reads, the 80 % rule, tooltip, storing and
// emitting, in real and sample mode. Passes are driven one at a time; nothing waits.
#include <gtest/gtest.h>

#include <thread>

#include "app/battery_loop.hpp"
#include "app/sample_battery.hpp"
#include "tests/battery/support.hpp"

namespace {

using namespace kalvora;
using namespace std::chrono_literals;
namespace pb = plat::battery;

// Steps a BatteryLoop by hand against a scripted battery source, a fake app and a fake clock, then
// checks what each pass leaves behind: snapshot, events, tooltip, log, history file and
// notifications. Harness wires these together; after_wait() tells the loop how the last wait
// ended, which decides whether the next run_pass() is forced. A forced pass or a visible window
// brings fresh status rows, otherwise the old ones stay. Further tests check the 80 % rule and the
// sample curve directly, and the last one starts the real thread.
class ScriptedSource : public pb::BatterySource {
 public:
  explicit ScriptedSource(std::shared_ptr<std::mutex> m) : m_(std::move(m)) {}
  pb::RawPowerStatus power{true, 1, 8, 50, 0xFFFFFFFF};
  pb::StaticData static_answer;
  pb::WmiRows<pb::StatusRow> status_answer;
  std::map<std::string, int> queries;
  pb::RawPowerStatus power_status() override {
    std::lock_guard l(*m_);
    return power;
  }
  pb::StaticData static_data() override {
    std::lock_guard l(*m_);
    ++queries["BatteryStaticData"];
    return static_answer;
  }
  pb::WmiRows<pb::StatusRow> status() override {
    std::lock_guard l(*m_);
    ++queries["BatteryStatus"];
    return status_answer;
  }

 private:
  std::shared_ptr<std::mutex> m_;
};

struct Harness {
  kvtest::TempDir dir;
  kvtest::FakeApp app;
  std::shared_ptr<kvtest::Recorder> rec = std::make_shared<kvtest::Recorder>();
  // Points into the source that the loop owns, so tests can change its answers between passes.
  // Valid in real mode only: a sample loop is given no source, and the scripted one ends with the
  // constructor.
  ScriptedSource* source = nullptr;
  // Declared last and so destroyed first, while the app, recorder and folder it works with still
  // exist.
  std::unique_ptr<BatteryLoop> loop;

  explicit Harness(SampleMode mode = kRealBattery) {
    app.window = std::make_shared<kvtest::FakeWindow>();
    // Services and state have to be registered before the loop is built, because app_services(app)
    // looks them up below.
    app.state().manage(kvtest::fake_services(rec, dir.path()));
    app.state().manage(std::make_shared<AppState>());
    auto src = std::make_unique<ScriptedSource>(std::make_shared<std::mutex>());
    source = src.get();
    pb::StaticDataRow bat0;
    bat0.instance_name = std::string("BAT0");
    bat0.designed_capacity = std::uint64_t{52400};
    bat0.manufacture_name = std::string("Sample Co");
    bat0.device_name = std::string("SB-52A");
    source->static_answer.static_data.rows = {bat0};
    // The capacity row carries the same instance name as the static row. 48200 of 52400 gives the
    // health of about 92 % that the tooltip test expects.
    source->static_answer.full_charged_capacity.rows = {{std::string("BAT0"), std::uint64_t{48200}}};
    set_rates(23400, 12910);
    loop = std::make_unique<BatteryLoop>(
        app, app_services(app), mode, is_sample(mode) ? nullptr : std::unique_ptr<pb::BatterySource>(std::move(src)));
  }
  // Replaces the status rows with one charging row. The voltage is in millivolts, and a caller
  // that wants a battery at rest has to clear the charging flag afterwards.
  void set_rates(std::uint64_t charge, std::uint64_t volts) {
    pb::StatusRow row;
    row.charge_rate = charge;
    row.voltage = volts;
    row.charging = true;
    source->status_answer.rows = {row};
  }
  std::optional<BatterySnapshot> snapshot() { return app.state().try_get<AppState>()->snapshot.get(); }
  // A pass after a wait that ended with a timeout (not forced).
  BatteryLoop::PassResult timed_pass() {
    RefreshReceiver none;
    loop->after_wait(RecvResult::Timeout, none, false);
    return loop->run_pass();
  }
};

TEST(BatteryThread, NothingHappensBeforeConsent) {
  Harness h;
  h.rec->consent = false;
  for (int i = 0; i < 3; ++i) {
    auto pass = h.loop->run_pass();
    EXPECT_FALSE(pass.consented);
    // Without consent the loop only looks again every 30 s.
    EXPECT_EQ(BatteryLoop::wait_after(pass), 30000ms);
  }
  EXPECT_FALSE(h.snapshot());
  EXPECT_TRUE(h.app.emitted().empty());
  EXPECT_TRUE(h.rec->tooltips.empty());
  // The source counts its two detailed queries, and neither may run before consent.
  EXPECT_TRUE(h.source->queries.empty());
}

TEST(BatteryThread, CadenceAndStaticReadsEvery600Seconds) {
  Harness h;
  auto first = h.loop->run_pass();  // forced: reads everything
  EXPECT_EQ(BatteryLoop::wait_after(first), 60000ms);
  EXPECT_EQ(h.source->queries["BatteryStaticData"], 1);
  EXPECT_EQ(h.source->queries["BatteryStatus"], 1);

  // Hidden and not forced: only the power status is fresh.
  h.rec->steady += 599s;
  h.timed_pass();
  EXPECT_EQ(h.source->queries["BatteryStaticData"], 1);
  EXPECT_EQ(h.source->queries["BatteryStatus"], 1);

  // This pass has two reasons to read: the 600 s are complete, which renews the static data, and
  // the window is now visible, which renews the status rows and shortens the wait to 5 s.
  h.rec->steady += 1s;
  h.app.window->visible = true;
  auto visible = h.timed_pass();
  EXPECT_EQ(BatteryLoop::wait_after(visible), 5000ms);
  EXPECT_EQ(h.source->queries["BatteryStaticData"], 2);
  EXPECT_EQ(h.source->queries["BatteryStatus"], 2);

  // Minimised counts as hidden.
  h.app.window->minimized = true;
  EXPECT_FALSE(h.timed_pass().visible);
}

TEST(BatteryThread, HiddenWindowKeepsTheLastStatusRows) {
  Harness h;
  h.loop->run_pass();
  EXPECT_EQ(h.snapshot()->state, ChargeState::Charging);
  // Unplugged while hidden: the power status says so, the old row still says charging.
  h.source->power = {true, 0, 0, 50, 3600};
  h.timed_pass();
  EXPECT_EQ(h.snapshot()->ac_online, false);
  // When the two disagree, the status row decides the charge state, while ac_online comes from the
  // power status. That is why an old row still shows charging here.
  EXPECT_EQ(h.snapshot()->state, ChargeState::Charging);
  EXPECT_EQ(h.snapshot()->charge_rate_mw, 23400u);
}

TEST(BatteryThread, FailedStatusReadKeepsPreviousRatesAndLogs) {
  Harness h;
  // A visible window makes the timed pass query the status again; hidden, it would never meet the
  // error below.
  h.app.window->visible = true;
  h.loop->run_pass();
  h.source->status_answer = {{}, pb::WmiError{pb::kWbemFailed, "RPC server unavailable"}};
  h.timed_pass();
  // A failed query is not the same as an empty answer: the rows of the last good read stay in use,
  // and the error goes to the log.
  EXPECT_EQ(h.snapshot()->charge_rate_mw, 23400u);
  EXPECT_EQ(h.snapshot()->voltage_mv, 12910u);
  ASSERT_EQ(h.rec->errors.size(), 1u);
  EXPECT_EQ(h.rec->errors[0], "battery: status: RPC server unavailable");
}

TEST(BatteryThread, NoSystemBatteryClearsPacksAndRows) {
  Harness h;
  h.loop->run_pass();
  // The static answer still lists BAT0, so the packs have to be dropped because of the power
  // status alone.
  h.source->power = {true, 1, 128, 255, 0xFFFFFFFF};
  RefreshReceiver none;
  h.loop->after_wait(RecvResult::Message, none, false);
  h.loop->run_pass();
  EXPECT_FALSE(h.snapshot()->has_battery);
  EXPECT_TRUE(h.snapshot()->packs.empty());
  EXPECT_EQ(h.rec->tooltips.back(), "Kalvora: no battery found");
}

TEST(BatteryThread, RefreshMessagesDuringAPassForceOneExtraPass) {
  Harness h;
  RefreshChannel ch = make_refresh_channel();
  h.app.state().try_get<AppState>()->refresh_sender.set(ch.sender);
  // Both messages are queued before the loop starts. They must lead to one extra pass, not two.
  wake_battery_thread(h.app);
  wake_battery_thread(h.app);
  std::vector<std::chrono::milliseconds> waits;
  int passes = 0;
  // Stands in for the real wait and is called once after each pass, so its count equals the number
  // of passes.
  WaitFn wait = [&](RefreshReceiver& rx, std::chrono::milliseconds d) {
    waits.push_back(d);
    ++passes;
    if (passes == 3) {
      // Let the thread end: drop every sender.
      ch.sender = RefreshSender();
      h.app.state().try_get<AppState>()->refresh_sender.set(RefreshSender());
    }
    // Looks into the channel without waiting: a message, a timeout or a closed channel comes back
    // at once.
    return rx.recv_for(0ms);
  };
  h.loop->run(ch.receiver, wait);
  // Pass 1, then one wait that finds both messages (drained), pass 2 forced, a timeout, pass 3.
  EXPECT_EQ(passes, 3);
  // Passes 1 and 2 are forced and query the status; pass 3 follows a timeout with a hidden window
  // and does not. Each of the three still emits an event.
  EXPECT_EQ(h.source->queries["BatteryStatus"], 2);
  EXPECT_EQ(h.app.emitted().size(), 3u);
}

TEST(BatteryThread, TooltipIsSetOnlyWhenItsTextChanges) {
  Harness h;
  h.loop->run_pass();
  h.timed_pass();
  ASSERT_EQ(h.rec->tooltips.size(), 1u);
  EXPECT_EQ(h.rec->tooltips[0], "Battery 50%, charging · health 92%");
  h.source->power.life_percent = 51;
  h.timed_pass();
  EXPECT_EQ(h.rec->tooltips.size(), 2u);
  // The shell's hook sets it again, unchanged, without touching the thread's cache.
  push_tray_tooltip(h.app);
  EXPECT_EQ(h.rec->tooltips.size(), 3u);
  h.timed_pass();
  EXPECT_EQ(h.rec->tooltips.size(), 3u);
}

TEST(BatteryThread, DailyReadingGoesToHistory) {
  Harness h;
  h.loop->run_pass();
  const auto file = h.dir.path() / "history.json";
  EXPECT_EQ(kvtest::read_text(file),
            "[\n  {\n    \"date\": \"2026-03-08\",\n    \"fullMwh\": 48200,\n    \"designMwh\": 52400,\n"
            "    \"cycles\": null\n  }\n]");
  // Relative units: never stored.
  Harness rel;
  // This value is the only difference from the first harness, so it alone keeps the file from
  // being written.
  rel.source->static_answer.static_data.rows[0].capabilities = std::uint64_t{0x40000000};
  rel.loop->run_pass();
  EXPECT_FALSE(std::filesystem::exists(rel.dir.path() / "history.json"));
}

TEST(BatteryThread, AHistoryThatCannotBeUsedIsKeptAsideAndTold) {
  Harness h;
  const auto file = h.dir.path() / "history.json";
  // A directory with content in place of the file can be neither read nor overwritten as a
  // history.
  std::filesystem::create_directories(file / "inside");
  h.loop->run_pass();
  // The unusable entry is renamed with the clock's seconds in its name, which frees the path for a
  // new history that starts with today's reading.
  EXPECT_TRUE(std::filesystem::is_directory(h.dir.path() / "history.corrupt-1773000000.json"));
  EXPECT_EQ(read_history(file), (std::vector<DayReading>{{"2026-03-08", 48200, 52400, std::nullopt}}));
  ASSERT_EQ(h.rec->errors.size(), 1u);
  EXPECT_EQ(h.rec->errors[0].rfind("battery: history: ", 0), 0u) << h.rec->errors[0];
}

struct EightyStep {
  bool ac;
  std::uint8_t percent;
  bool charging;
};

// Plays each step as one forced pass on a fresh harness and returns the number of notifications. A
// pair in setting_at holds a step index and the value the setting takes just before that step.
int notifications_for(const std::vector<EightyStep>& steps, std::vector<std::pair<std::size_t, bool>> setting_at = {}) {
  Harness h;
  h.rec->settings["notifyAt80"] = true;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (auto& [at, on] : setting_at) {
      if (at == i) h.rec->settings["notifyAt80"] = on;
    }
    h.source->power = {true, static_cast<std::uint8_t>(steps[i].ac ? 1 : 0),
                       static_cast<std::uint8_t>(steps[i].charging ? 8 : 0), steps[i].percent, 0xFFFFFFFF};
    h.set_rates(23400, 12910);
    // The row has to agree with the power flags, because the status row has the last word on the
    // charge state.
    if (!steps[i].charging) h.source->status_answer.rows[0].charging = false;
    RefreshReceiver none;
    // A message forces the pass; after a timeout the hidden window would keep the rows of the
    // previous step.
    h.loop->after_wait(RecvResult::Message, none, false);
    h.loop->run_pass();
  }
  for (const auto& n : h.rec->notifications) {
    EXPECT_EQ(n.first, "Battery is at 80%");
  }
  return static_cast<int>(h.rec->notifications.size());
}

// Charging below 80 arms the rule, the first pass at 80 or more uses it up, and losing external
// power resets it. In the third case 70 arms, 80 notifies, unplugging resets, and 70 and 80 repeat
// it, which makes two. Reaching 80 with the setting off uses the charge up silently.
TEST(EightyPercent, OncePerCharge) {
  // Charging at 79, then 80 and 85: one.
  EXPECT_EQ(notifications_for({{true, 79, true}, {true, 80, true}, {true, 85, true}}), 1);
  // Plugged in at 85: none.
  EXPECT_EQ(notifications_for({{true, 85, true}, {true, 90, true}}), 0);
  // Charged to 80, unplugged, plugged in at 70 and charged to 80: two.
  EXPECT_EQ(
      notifications_for({{true, 70, true}, {true, 80, true}, {false, 78, false}, {true, 70, true}, {true, 80, true}}),
      2);
  // At 80 with the setting off, switched on at 90: none until the power goes.
  EXPECT_EQ(notifications_for({{true, 70, true}, {true, 80, true}, {true, 90, true}}, {{1, false}, {2, true}}), 0);
  // Plugged but not charging below 80 never arms.
  EXPECT_EQ(notifications_for({{true, 70, false}, {true, 80, true}}), 0);
}

TEST(EightyPercent, UnknownPercentKeepsTheFlags) {
  EightyRule rule;
  BatterySnapshot s;
  s.has_battery = true;
  s.ac_online = true;
  s.state = ChargeState::Charging;
  s.percent = 70;
  EXPECT_FALSE(rule.step(s));
  // A pass without a percentage must neither fire nor disarm: the 70 seen before still counts when
  // 81 arrives.
  s.percent.reset();
  EXPECT_FALSE(rule.step(s));
  EXPECT_TRUE(rule.armed);
  s.percent = 81;
  EXPECT_TRUE(rule.step(s));
  EXPECT_TRUE(rule.notified);
}

// Other JSON types are not converted, and a missing setting counts as off.
TEST(EightyPercent, SettingMustBeTheBooleanTrue) {
  EXPECT_TRUE(notify_at_80_enabled(nlohmann::json(true)));
  EXPECT_FALSE(notify_at_80_enabled(nlohmann::json("true")));
  EXPECT_FALSE(notify_at_80_enabled(nlohmann::json(1)));
  EXPECT_FALSE(notify_at_80_enabled(std::nullopt));
}

TEST(SampleMode, CurveAtKeyMoments) {
  Harness h(0);
  // Visible, so the timed passes below read new sample rates as well.
  h.app.window->visible = true;
  // A multiple of 1800, the length of the sample curve, so the charge starts at its lowest point.
  h.rec->unix_secs = 1800 * 1000000;  // t = 0 of a half hour
  h.loop->run_pass();
  auto s = *h.snapshot();
  EXPECT_TRUE(s.sample);
  EXPECT_EQ(s.percent, 40);
  EXPECT_EQ(s.state, ChargeState::Charging);
  EXPECT_EQ(s.charge_rate_mw, 23400u);
  EXPECT_EQ(s.time_left_secs, std::nullopt);
  EXPECT_EQ(s.health, 91.98473282442748);
  EXPECT_EQ(s.model, "SB-52A");
  ASSERT_EQ(s.packs.size(), 1u);
  EXPECT_EQ(s.packs[0].name, "Sample Co SB-52A");

  h.rec->unix_secs += 900;
  h.timed_pass();
  s = *h.snapshot();
  EXPECT_EQ(s.percent, 95);
  EXPECT_EQ(s.ac_online, false);
  EXPECT_EQ(s.state, ChargeState::OnBattery);
  EXPECT_EQ(s.discharge_rate_mw, 9800u);
  EXPECT_EQ(s.voltage_mv, 11620u);
  // 95 % of 48200 mWh is 45790 mWh; at 9800 mW that lasts 16820.8 s, and the fraction is cut off.
  EXPECT_EQ(s.time_left_secs, 16820u);

  h.rec->unix_secs += 450;
  h.timed_pass();
  // Halfway down from 95 to 40 the charge is 67.5, shown as 68. The time left uses the unrounded
  // value: 32535 mWh at 9800 mW gives 11951 s.
  EXPECT_EQ(h.snapshot()->percent, 68);
  EXPECT_EQ(h.snapshot()->time_left_secs, 11951u);
  // The sample battery never writes the history.
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "history.json"));
}

TEST(SampleMode, TwoPacksAndCurveEdges) {
  Harness h(4);
  h.app.window->visible = true;
  h.loop->run_pass();
  auto s = *h.snapshot();
  EXPECT_EQ(s.design_mwh, 47200u);
  EXPECT_EQ(s.full_mwh, 41700u);
  EXPECT_EQ(s.cycles, 455u);
  ASSERT_EQ(s.packs.size(), 2u);
  EXPECT_EQ(s.packs[1].name, "Sample Co SB-24B");
  const auto rows = sample_status_rows(sample_charge(0), sample_packs(4));
  // The total of 23400 is split evenly between the two packs, as is the discharge of 9800 in the
  // next check.
  EXPECT_EQ(rows[0].charge_rate, 11700u);
  EXPECT_EQ(sample_status_rows(sample_charge(900), sample_packs(4))[1].discharge_rate, 4900u);

  EXPECT_TRUE(sample_charge(899).charging);
  // The charge climbs 55 points in 900 s: 40 + 55 × 899 / 900 is 94.94, which the power status
  // below rounds to 95. At 1799 s the way down has reached 40.06, shown as 40.
  EXPECT_NEAR(sample_charge(899).percent, 94.94, 0.01);
  EXPECT_FALSE(sample_charge(1799).charging);
  EXPECT_EQ(sample_power_status(sample_charge(1799), sample_packs(0)).percent, 40);
  EXPECT_EQ(sample_power_status(sample_charge(899), sample_packs(0)).percent, 95);
  // No status rows are passed, since health depends on the capacities alone. A full capacity above
  // the design value gives more than 100 %, and the result is not capped.
  EXPECT_EQ(build_snapshot(sample_power_status(sample_charge(0), sample_packs(3)), sample_wmi_packs(sample_packs(3)),
                           {}, true, 0)
                .health,
            102.09923664122138);
}

TEST(SampleMode, HealthOfEachVariant) {
  // Variant 4 takes the totals of its two packs, 41700 of 47200, rather than an average of their
  // percentages. 77 is no variant of its own and gives the same health as 0.
  const std::pair<SampleMode, double> cases[] = {{0, 91.98473282442748},  {1, 71.94656488549617},
                                                 {2, 54.007633587786266}, {3, 102.09923664122138},
                                                 {4, 88.34745762711864},  {77, 91.98473282442748}};
  for (const auto& [mode, health] : cases) {
    const auto packs = sample_packs(mode);
    const auto s = build_snapshot(sample_power_status(sample_charge(0), packs), sample_wmi_packs(packs),
                                  sample_status_rows(sample_charge(0), packs), true, 0);
    EXPECT_EQ(s.health, health) << int(mode);
    EXPECT_EQ(s.chemistry, "lithiumIon") << int(mode);
    EXPECT_EQ(s.charge_rate_mw, 23400u) << int(mode);
  }
}

TEST(SetupBattery, StartsTheThreadAndRegistersStateOnce) {
  kvtest::TempDir dir;
  kvtest::FakeApp app;
  auto rec = std::make_shared<kvtest::Recorder>();
  app.state().manage(kvtest::fake_services(rec, dir.path()));
  ASSERT_EQ(setup_battery(0)(app), std::nullopt);
  auto state = app.state().try_get<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sample_mode, 0);
  // The first forced pass runs at once.
  for (int i = 0; i < 500 && !state->snapshot.get(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(state->snapshot.get());
  ASSERT_EQ(setup_battery(kRealBattery)(app), std::nullopt);
  // A second setup reports no error but keeps the first state object, even though it asks for
  // another mode.
  EXPECT_EQ(app.state().try_get<AppState>(), state);
  // Closing the channel ends the thread; it lets go of the services on its way out.
  state->refresh_sender.set(RefreshSender());
  // A weak pointer adds nothing to the count, so the 1 expected at the end is the app's own
  // reference, and anything more means the thread still holds the services.
  std::weak_ptr<AppServices> svc = app.state().try_get<AppServices>();
  for (int i = 0; i < 2000 && svc.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(svc.use_count(), 1);
}

}  // namespace
