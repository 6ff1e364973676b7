// Power-supply trees built in each test: charge and energy units, a voltage that moves between
// readings, the outside-power decision, and the 80 % rule behind a charge limit.
#include <gtest/gtest.h>

#include "app/battery_loop.hpp"
#include "platform/battery/outside_power.hpp"
#include "platform/battery/sysfs_battery.hpp"
#include "tests/battery/support.hpp"

namespace {

using namespace kalvora;
namespace pb = plat::battery;

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Writes one file for each attribute of a supply and leaves the supply's other files as they are.
// Tests count on this to change only a value or two between readings; it also means that an
// attribute once written can't be taken away again. The supply's folder is not made here, so
// write_text has to create it.
void write_supply(const std::filesystem::path& root, const std::string& name, const Attrs& attrs) {
  for (const auto& [file, value] : attrs) kvtest::write_text(root / name / file, value + "\n");
}

// Goes from source to snapshot by the steps of a real pass, without the loop or an app. The power
// status has to come first: the source takes a new reading there and answers the later queries
// from it, so asking in another order could mix values of two moments.
BatterySnapshot read_once(pb::BatterySource& source) {
  WmiSession session(source);
  const PowerStatus power = read_power_status(source);
  auto packs = read_static_data(session);
  auto rows = read_status_rows(session);
  return build_snapshot(power, std::get<0>(packs), std::get<0>(rows), false, 1);
}

// A charge battery of 4.4 Ah design, 3.8 Ah full, 1.9 Ah left, drawing 1.5 A; voltages vary.
Attrs charge_battery(const Attrs& volts) {
  // The current is negative, as some drivers report it while discharging; the rates expected from
  // this battery are positive all the same.
  Attrs a{{"type", "Battery"},        {"status", "Discharging"}, {"charge_full_design", "4400000"},
          {"charge_full", "3800000"}, {"charge_now", "1900000"}, {"current_now", "-1500000"}};
  // An empty list adds nothing, which leaves a battery with no voltage file at all.
  a.insert(a.end(), volts.begin(), volts.end());
  return a;
}

TEST(SysfsUnits, CapacitiesRateAndTimeLeftInOneUnit) {
  // Expected values are in mWh, mW and seconds, except that the capacities are in mAh when
  // relative is true. An empty optional means that the snapshot must leave the value unknown.
  struct Case {
    const char* what;
    Attrs battery;
    std::optional<std::uint64_t> design, full, rate;
    std::optional<std::uint32_t> time_left;
    bool relative;
  };
  // The energy battery has 24.1 Wh left at 12.05 W, which is two hours or 7200 s. For the charge
  // batteries the voltage is the minimum design one (4.4 Ah × 10.8 V = 47520 mWh), else the
  // maximum design one (× 12.6 V = 55440), else the present one (× 12.3 V = 54120). Charge and
  // current must use the same voltage, so that it cancels out: 1.9 Ah / 1.5 A is 4560 s in each
  // case. Charge at 10.8 V against current at 12.3 V would give about 4004 s.
  const Case cases[] = {
      {"energy battery",
       {{"type", "Battery"},
        {"status", "Discharging"},
        {"energy_full_design", "52400000"},
        {"energy_full", "48200000"},
        {"energy_now", "24100000"},
        {"power_now", "12050000"},
        {"voltage_now", "12000000"}},
       52400,
       48200,
       12050,
       7200,
       false},
      // 10.8 V design, 12.3 V now: the tools of the system say 4560 s, the current over the charge.
      {"charge, design voltage", charge_battery({{"voltage_min_design", "10800000"}, {"voltage_now", "12300000"}}),
       47520, 41040, 16200, 4560, false},
      {"charge, only the maximum design voltage", charge_battery({{"voltage_max_design", "12600000"}}), 55440, 47880,
       18900, 4560, false},
      {"charge, only the present voltage", charge_battery({{"voltage_now", "12300000"}}), 54120, 46740, 18450, 4560,
       false},
      // mAh with no way to make energy of them: relative units, no rate in mW, still a time left.
      {"charge, no voltage at all", charge_battery({}), 4400, 3800, std::nullopt, 4560, true},
  };
  for (const auto& c : cases) {
    // Each case needs its own folder, because write_supply removes nothing and a voltage file from
    // the case before would change the result. The source is new each time too, since it remembers
    // the voltage it converted with.
    kvtest::TempDir dir;
    write_supply(dir.path(), "AC", {{"type", "Mains"}, {"online", "0"}});
    write_supply(dir.path(), "BAT0", c.battery);
    pb::SysfsBatterySource source(dir.path());
    const BatterySnapshot s = read_once(source);
    EXPECT_EQ(s.design_mwh, c.design) << c.what;
    EXPECT_EQ(s.full_mwh, c.full) << c.what;
    EXPECT_EQ(s.discharge_rate_mw, c.rate) << c.what;
    EXPECT_EQ(s.time_left_secs, c.time_left) << c.what;
    EXPECT_EQ(s.relative_units, c.relative) << c.what;
    EXPECT_EQ(s.state, ChargeState::OnBattery) << c.what;
  }
}

// With only the present voltage to go by, the source must hold on to the first one it used.
// Converting again at 11.1 V would shrink the design capacity from 54120 to 48840 mWh and make the
// battery look worn just because its voltage sagged. The memory lives in the source object, so
// both readings have to use the same one.
TEST(SysfsUnits, CapacitiesDoNotFollowTheMomentaryVoltage) {
  kvtest::TempDir dir;
  write_supply(dir.path(), "BAT0", charge_battery({{"voltage_now", "12300000"}}));
  pb::SysfsBatterySource source(dir.path());
  const BatterySnapshot first = read_once(source);
  // Only these two files change; type, status, capacities and current stay from the first write.
  write_supply(dir.path(), "BAT0", {{"voltage_now", "11100000"}, {"charge_now", "1800000"}});
  const BatterySnapshot second = read_once(source);
  EXPECT_EQ(first.design_mwh, 54120u);
  EXPECT_EQ(second.design_mwh, first.design_mwh);
  EXPECT_EQ(second.full_mwh, first.full_mwh);
  EXPECT_EQ(second.voltage_mv, 11100u);  // the voltage shown is still the present one
}

// power_status() starts a reading, and status() and static_data() answer from it until the next
// power_status(). That keeps the charge, rate and capacities of one snapshot from the same moment.
TEST(SysfsUnits, OneReadingAnswersAllThreeQueries) {
  kvtest::TempDir dir;
  write_supply(dir.path(), "BAT0",
               {{"type", "Battery"},
                {"status", "Discharging"},
                {"energy_full_design", "52400000"},
                {"energy_full", "48200000"},
                {"energy_now", "24100000"},
                {"power_now", "12050000"}});
  pb::SysfsBatterySource source(dir.path());
  (void)source.power_status();
  // Values that change after the reading began do not reach its queries.
  write_supply(dir.path(), "BAT0", {{"energy_now", "1000000"}, {"energy_full", "40000000"}});
  // A fresh look at the files would give 1000 here and 40000 for the full capacity below.
  const auto rows = source.status().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(rows[0].remaining_capacity), 24100u);
  EXPECT_EQ(std::get<std::uint64_t>(source.static_data().full_charged_capacity.rows[0].full_charged_capacity), 48200u);
  // The next reading sees them.
  (void)source.power_status();
  EXPECT_EQ(std::get<std::uint64_t>(source.status().rows[0].remaining_capacity), 1000u);
}

// An online mains supply settles the answer. Otherwise the batteries are evidence: one that is
// charging, full or held shows outside power even when the port reads offline, unless another
// battery is discharging, as that one may be feeding it. An offline mains supply with a battery of
// unknown status means false, while no evidence at all gives an empty answer rather than a guess.
TEST(OutsidePower, DecidedFromEverySupply) {
  using L = pb::SupplyLine;
  // Each supply is given as type, online and status; {} in the middle is a supply without an
  // online value, as for the batteries here.
  struct Case {
    const char* what;
    std::vector<L> supplies;
    std::optional<bool> online;
  };
  const Case cases[] = {
      {"mains online", {{"Mains", true, ""}, {"Battery", {}, "Discharging"}}, true},
      {"charge limit behind a USB-C port that reads offline",
       {{"USB", false, ""}, {"Battery", {}, "Not charging"}},
       true},
      {"full behind a USB-C port that reads offline", {{"USB_C", false, ""}, {"Battery", {}, "Full"}}, true},
      {"charging behind a USB-PD port that reads offline", {{"USB_PD", false, ""}, {"Battery", {}, "Charging"}}, true},
      {"one battery charging from the other, mains offline",
       {{"Mains", false, ""}, {"Battery", {}, "Charging"}, {"Battery", {}, "Discharging"}},
       false},
      {"discharging, mains offline", {{"Mains", false, ""}, {"Battery", {}, "Discharging"}}, false},
      {"status unknown, mains offline", {{"Mains", false, ""}, {"Battery", {}, "Unknown"}}, false},
      {"a UPS online is no wall socket", {{"UPS", true, ""}, {"Battery", {}, "Discharging"}}, false},
      {"no supplies, charging", {{"Battery", {}, "Charging"}}, true},
      {"no supplies, status unknown", {{"Battery", {}, "Unknown"}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pb::on_outside_power(c.supplies), c.online) << c.what;
}

// The firmware stops at 80 % and starts again at 75 %; the USB-C port reads offline throughout.
TEST(OutsidePower, EightyPercentOncePerPlugInBehindAChargeLimit) {
  kvtest::TempDir dir;
  kvtest::FakeApp app;
  app.window = std::make_shared<kvtest::FakeWindow>();
  auto rec = std::make_shared<kvtest::Recorder>();
  // The notice at 80 % depends on this setting, so it is switched on before the loop runs.
  rec->settings["notifyAt80"] = true;
  app.state().manage(kvtest::fake_services(rec, dir.path() / "data"));
  app.state().manage(std::make_shared<AppState>());
  // The supplies live apart from the app's "data" folder, so nothing the app saves can turn up as
  // a power supply.
  const auto root = dir.path() / "sys";
  write_supply(root, "ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "0"}});
  write_supply(root, "BAT0", {{"type", "Battery"}, {"energy_full_design", "57000000"}, {"energy_full", "50000000"}});
  BatteryLoop loop(app, app_services(app), kRealBattery, std::make_unique<pb::SysfsBatterySource>(root));

  // Counted from 0, step 2 reaches 80 and fires. Falling to 75 and climbing back to 80 at step 7
  // stays silent, because the held battery still counts as plugged in. Step 8 discharges, which
  // ends that plug-in, so step 11 may fire again.
  const std::pair<const char*, int> steps[] = {
      {"Charging", 70},    {"Charging", 79}, {"Not charging", 80}, {"Not charging", 78}, {"Not charging", 75},
      {"Charging", 75},    {"Charging", 79}, {"Not charging", 80},  // the limit again: no second one
      {"Discharging", 78}, {"Charging", 70}, {"Charging", 79},     {"Not charging", 80},  // after an unplug: one
  };
  std::vector<std::size_t> fired_at;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // Only status and capacity change; the full and design energies written above stay in place.
    write_supply(root, "BAT0", {{"status", steps[i].first}, {"capacity", std::to_string(steps[i].second)}});
    RefreshReceiver none;
    loop.after_wait(RecvResult::Message, none, false);
    // Counted just before the pass, so that a new notification is put down to this step.
    const std::size_t before = rec->notifications.size();
    loop.run_pass();
    if (rec->notifications.size() > before) fired_at.push_back(i);
  }
  EXPECT_EQ(fired_at, (std::vector<std::size_t>{2, 11}));
}

}  // namespace
