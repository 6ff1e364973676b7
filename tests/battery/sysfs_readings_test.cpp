// Fixture power-supply trees read by the battery thread into the page's snapshot JSON.
#include <gtest/gtest.h>

#include "app/battery_loop.hpp"
#include "platform/battery/sysfs_battery.hpp"
#include "tests/battery/support.hpp"

namespace {

using namespace kalvora;

// What one pass of the loop left behind: json is the snapshot kept in AppState, events is what was
// sent to the page. Keeping both lets the test check that the page is told exactly what the app
// holds.
struct Reading {
  std::string json;
  std::vector<kvtest::Emitted> events;
};

// Builds a fresh fake app around one fixture tree, runs a single pass of the battery thread's loop
// on the calling thread and returns what came out. The services and AppState have to be managed
// before the loop is made and run, because app_services(app) is called for the loop's constructor
// and the snapshot is read back from AppState afterwards. No thread is started for the loop, so
// the result is complete once run_pass returns.
Reading read_tree(const std::string& tree) {
  kvtest::TempDir dir;
  kvtest::FakeApp app;
  app.window = std::make_shared<kvtest::FakeWindow>();
  app.window->visible = true;
  auto rec = std::make_shared<kvtest::Recorder>();
  app.state().manage(kvtest::fake_services(rec, dir.path()));
  app.state().manage(std::make_shared<AppState>());
  // KV_BATTERY_FIXTURES is the folder of all trees; the source is given one tree below it and
  // treats each folder inside as one power supply.
  BatteryLoop loop(app, app_services(app), kRealBattery,
                   std::make_unique<plat::battery::SysfsBatterySource>(std::string(KV_BATTERY_FIXTURES) + "/" + tree));
  loop.run_pass();
  auto snap = app.state().try_get<AppState>()->snapshot.get();
  // A pass that published no snapshot gives "none", which equals none of the expected texts, so
  // the case fails with a readable difference instead of reading through a null pointer.
  return {snap ? snapshot_to_json(*snap) : "none", app.emitted()};
}

// One fixture folder and the exact JSON it must give. The folder name also becomes the test's
// name, so it has to be unique and hold only letters, digits and underscores, as GoogleTest
// requires of parameter names.
struct TreeCase {
  const char* tree;
  const char* json;
};

// Holds no state of its own: read_tree makes a new app, source and temporary folder for each case,
// so the cases can run in any order.
class SysfsTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(SysfsTree, ReadsIntoTheSnapshot) {
  const Reading r = read_tree(GetParam().tree);
  EXPECT_EQ(r.json, GetParam().json);
  // One pass must send one event, not one for each pack. The assertion also stops the test before
  // events[0] is read from an empty list.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].event, "battery://state");
  EXPECT_EQ(r.events[0].payload, GetParam().json);  // the page gets the same text, key order included
}

// Health is full over design capacity: 48200 / 52400 gives 91.98 for "energy". The "charge" tree
// works at 11.1 V, so 4.4 Ah becomes 48840 mWh and 1.5 A becomes 16650 mW. For "two_packs" the
// capacities add up (23200 + 24000 = 47200), while cycles shows the higher count, 455, not the
// sum. Its 50 % of 41700 mWh at 9800 mW lasts 7659 s, the fraction dropped. Unknown values must be
// null, never 0. updatedAt is the recorder's fixed clock, which keeps the texts stable.
INSTANTIATE_TEST_SUITE_P(
    Trees, SysfsTree,
    ::testing::Values(
        // Energy-based driver, charging on mains.
        TreeCase{
            "energy",
            R"({"sample":false,"hasBattery":true,"acOnline":true,"percent":87,"state":"charging","timeLeftSecs":null,)"
            R"("chargeRateMw":23400,"dischargeRateMw":null,"voltageMv":12910,"designMwh":52400,"fullMwh":48200,)"
            R"("relativeUnits":false,"health":91.98473282442748,"cycles":187,"chemistry":"lithiumIon",)"
            R"("manufacturer":"Sample Co","model":"SB-52A","packs":[{"name":"Sample Co SB-52A","designMwh":52400,)"
            R"("fullMwh":48200,"cycles":187}],"updatedAt":1773000000})"},
        // Charge-based driver: µAh and µA through the minimum design voltage, negative current, cycle
        // count 0. Time left is charge over current: 1.9 Ah at 1.5 A.
        TreeCase{
            "charge",
            R"({"sample":false,"hasBattery":true,"acOnline":false,"percent":50,"state":"onBattery","timeLeftSecs":4560,)"
            R"("chargeRateMw":null,"dischargeRateMw":16650,"voltageMv":11400,"designMwh":48840,"fullMwh":42180,)"
            R"("relativeUnits":false,"health":86.36363636363636,"cycles":null,"chemistry":"lithiumPolymer",)"
            R"("manufacturer":"ACME","model":"X1","packs":[{"name":"ACME X1","designMwh":48840,"fullMwh":42180,)"
            R"("cycles":null}],"updatedAt":1773000000})"},
        // Two packs summed; the mouse battery (scope Device) is left out.
        TreeCase{
            "two_packs",
            R"({"sample":false,"hasBattery":true,"acOnline":false,"percent":50,"state":"onBattery","timeLeftSecs":7659,)"
            R"("chargeRateMw":null,"dischargeRateMw":9800,"voltageMv":11620,"designMwh":47200,"fullMwh":41700,)"
            R"("relativeUnits":false,"health":88.34745762711864,"cycles":455,"chemistry":"lithiumIon",)"
            R"("manufacturer":"Sample Co","model":"SB-52A","packs":[{"name":"Sample Co SB-52A","designMwh":23200,)"
            R"("fullMwh":21800,"cycles":240},{"name":"Sample Co SB-24B","designMwh":24000,"fullMwh":19900,)"
            R"("cycles":455}],"updatedAt":1773000000})"},
        TreeCase{
            "no_battery",
            R"({"sample":false,"hasBattery":false,"acOnline":true,"percent":null,"state":"unknown","timeLeftSecs":null,)"
            R"("chargeRateMw":null,"dischargeRateMw":null,"voltageMv":null,"designMwh":null,"fullMwh":null,)"
            R"("relativeUnits":false,"health":null,"cycles":null,"chemistry":null,"manufacturer":null,"model":null,)"
            R"("packs":[],"updatedAt":1773000000})"},
        // Unplugged: the driver's own time to empty; only a model name; technology Unknown.
        TreeCase{
            "unplugged",
            R"({"sample":false,"hasBattery":true,"acOnline":false,"percent":60,"state":"onBattery","timeLeftSecs":5400,)"
            R"("chargeRateMw":null,"dischargeRateMw":10000,"voltageMv":11800,"designMwh":50000,"fullMwh":50000,)"
            R"("relativeUnits":false,"health":100.0,"cycles":null,"chemistry":null,"manufacturer":null,)"
            R"("model":"DELL 1234","packs":[{"name":"DELL 1234","designMwh":50000,"fullMwh":50000,"cycles":null}],)"
            R"("updatedAt":1773000000})"},
        TreeCase{
            "full",
            R"({"sample":false,"hasBattery":true,"acOnline":true,"percent":100,"state":"full","timeLeftSecs":null,)"
            R"("chargeRateMw":null,"dischargeRateMw":null,"voltageMv":13050,"designMwh":57000,"fullMwh":50000,)"
            R"("relativeUnits":false,"health":87.71929824561403,"cycles":12,"chemistry":"lithiumIon",)"
            R"("manufacturer":"LGC","model":"5B10W","packs":[{"name":"LGC 5B10W","designMwh":57000,"fullMwh":50000,)"
            R"("cycles":12}],"updatedAt":1773000000})"},
        // Held at a charge limit, no supply listed: plugged in, not charging, no rates.
        TreeCase{
            "not_charging",
            R"({"sample":false,"hasBattery":true,"acOnline":true,"percent":80,"state":"pluggedIn","timeLeftSecs":null,)"
            R"("chargeRateMw":null,"dischargeRateMw":null,"voltageMv":12500,"designMwh":57000,"fullMwh":50000,)"
            R"("relativeUnits":false,"health":87.71929824561403,"cycles":12,"chemistry":"lithiumIon",)"
            R"("manufacturer":"LGC","model":"5B10W","packs":[{"name":"LGC 5B10W","designMwh":57000,"fullMwh":50000,)"
            R"("cycles":12}],"updatedAt":1773000000})"},
        // Charging through a USB-C port that reports itself offline; no power_now, the rate from
        // a positive current and the design voltage that made the capacities.
        TreeCase{
            "usb_charging",
            R"({"sample":false,"hasBattery":true,"acOnline":true,"percent":50,"state":"charging","timeLeftSecs":null,)"
            R"("chargeRateMw":23100,"dischargeRateMw":null,"voltageMv":12000,"designMwh":57750,"fullMwh":51975,)"
            R"("relativeUnits":false,"health":90.0,"cycles":null,"chemistry":null,"manufacturer":null,"model":null,)"
            R"("packs":[{"name":null,"designMwh":57750,"fullMwh":51975,"cycles":null}],"updatedAt":1773000000})"},
        // A driver that gives only the charge level.
        TreeCase{
            "capacity_only",
            R"({"sample":false,"hasBattery":true,"acOnline":false,"percent":42,"state":"onBattery","timeLeftSecs":null,)"
            R"("chargeRateMw":null,"dischargeRateMw":null,"voltageMv":null,"designMwh":null,"fullMwh":null,)"
            R"("relativeUnits":false,"health":null,"cycles":null,"chemistry":null,"manufacturer":null,"model":null,)"
            R"("packs":[{"name":null,"designMwh":null,"fullMwh":null,"cycles":null}],"updatedAt":1773000000})"},
        // A driver that reports zeros everywhere: a battery, and nothing known about it.
        TreeCase{
            "zeros",
            R"({"sample":false,"hasBattery":true,"acOnline":null,"percent":null,"state":"unknown","timeLeftSecs":null,)"
            R"("chargeRateMw":null,"dischargeRateMw":null,"voltageMv":null,"designMwh":null,"fullMwh":null,)"
            R"("relativeUnits":false,"health":null,"cycles":null,"chemistry":null,"manufacturer":null,"model":null,)"
            R"("packs":[{"name":null,"designMwh":null,"fullMwh":null,"cycles":null}],"updatedAt":1773000000})"}),
    [](const auto& info) { return std::string(info.param.tree); });

// Checks the raw power status beneath the snapshot, on trees the JSON cases also use, so the codes
// can be matched with their meaning there: 128 goes with hasBattery false, a life_percent of 255
// with a null percent, and a life_time of 0xFFFFFFFF with a null timeLeftSecs.
TEST(SysfsSource, PowerStatusBytes) {
  using plat::battery::SysfsBatterySource;
  const std::string root = KV_BATTERY_FIXTURES;
  auto energy = SysfsBatterySource(root + "/energy").power_status();
  EXPECT_TRUE(energy.ok);
  EXPECT_EQ(energy.ac_line_status, 1);
  EXPECT_EQ(energy.battery_flag, 1 | 8);  // high and charging
  EXPECT_EQ(energy.life_percent, 87);
  EXPECT_EQ(energy.life_time, 0xFFFFFFFFu);

  auto none = SysfsBatterySource(root + "/no_battery").power_status();
  EXPECT_EQ(none.battery_flag, 128);
  EXPECT_EQ(none.life_percent, 255);

  // 255 also has the 128 bit set, yet the JSON case for this tree expects hasBattery true. Code
  // that reads the flag has to tell "unknown" from "no battery" before it looks at single bits.
  auto zeros = SysfsBatterySource(root + "/zeros").power_status();
  EXPECT_EQ(zeros.ac_line_status, 255);
  EXPECT_EQ(zeros.battery_flag, 255);

  // A folder that does not exist is a failed reading, not a machine without a battery: the power
  // status says so through ok, and a query on the same source carries an error code instead of
  // just returning no rows.
  auto missing = SysfsBatterySource(root + "/does-not-exist");
  EXPECT_FALSE(missing.power_status().ok);
  auto q = missing.status();
  // The error is optional and is read through on the next line, so its absence has to end the test
  // here.
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->code, plat::battery::kWbemFailed);
}

// Without any voltage file the charge can't be turned into energy. The capacity then stays in mAh
// (4000000 µAh / 1000 = 4000), and the capabilities value has to differ from that of an energy
// battery so that readers don't take the number for mWh.
TEST(SysfsSource, ChargeWithoutAnyVoltageIsRelative) {
  kvtest::TempDir dir;
  const auto bat = dir.path() / "BAT0";
  // The texts end in a newline, as the kernel's own sysfs files do, so the source has to strip it
  // before it compares the type or parses a number.
  kvtest::write_text(bat / "type", "Battery\n");
  kvtest::write_text(bat / "status", "Discharging\n");
  kvtest::write_text(bat / "charge_full_design", "4000000\n");
  kvtest::write_text(bat / "charge_full", "3000000\n");
  plat::battery::SysfsBatterySource src(dir.path());
  // Asked without a power_status() call before it: the source must be able to take its first
  // reading for any query.
  auto rows = src.static_data().static_data.rows;
  ASSERT_EQ(rows.size(), 1u);
  // std::get throws when the column holds another type, so this checks that the value is an
  // unsigned 64-bit number as well as its size.
  EXPECT_EQ(std::get<std::uint64_t>(rows[0].designed_capacity), 4000u);
  EXPECT_EQ(std::get<std::uint64_t>(rows[0].capabilities), 0xC0000000u);
}

}  // namespace
