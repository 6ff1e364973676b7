// The value rules of the battery classes and the assembly of a snapshot.
#include <gtest/gtest.h>

#include <limits>

#include "app/battery_readings.hpp"
#include "app/battery_thread.hpp"
#include "tests/battery/support.hpp"

namespace {

using namespace kalvora;
namespace pb = plat::battery;

// The same rows go through several converters, because a value can be good for one and refused by
// another.
TEST(ValueRules, IntegersRatesAndTexts) {
  // Row j holds zero characters, so its length of 15 is given outright; a plain C string would end
  // at the first of them. Row b is 4294967296 - 15000, the way a negative 32-bit number looks when
  // it is read as unsigned.
  std::map<std::string, WmiValue> row{{"a", std::int64_t{-15000}},
                                      {"b", std::uint64_t{4294952296}},  // -15000 as an unsigned 32-bit pattern
                                      {"c", std::string(" +42 ")},
                                      {"d", std::string("4x")},
                                      {"e", std::uint64_t{std::numeric_limits<std::uint64_t>::max()}},
                                      {"f", 3.5},
                                      {"g", true},
                                      {"h", std::int64_t{600000}},
                                      {"i", std::string("+-5")},
                                      {"j", std::string("  \0Sample Co\0\0 ", 15)},
                                      {"k", std::string(" \0 ", 3)}};
  // Text counts as an integer if nothing but spaces and one sign surrounds the digits, so "4x" and
  // "+-5" give nothing. Row e is beyond the signed 64-bit range, 3.5 is not cut to 3, and a
  // boolean is not taken as 1.
  EXPECT_EQ(wmi_int(row["a"]), -15000);
  EXPECT_EQ(wmi_int(row["c"]), 42);
  EXPECT_EQ(wmi_int(row["d"]), std::nullopt);
  EXPECT_EQ(wmi_int(row["e"]), std::nullopt);
  EXPECT_EQ(wmi_int(row["f"]), std::nullopt);
  EXPECT_EQ(wmi_int(row["g"]), std::nullopt);
  EXPECT_EQ(wmi_int(row["i"]), std::nullopt);
  EXPECT_EQ(wmi_int(WmiValue{}), std::nullopt);
  // A rate is a size without a sign: -15000 and its unsigned 32-bit form both give 15000, while
  // 600000 gives no rate.
  EXPECT_EQ(wmi_rate(row["a"]), 15000u);
  EXPECT_EQ(wmi_rate(row["b"]), 15000u);
  EXPECT_EQ(wmi_rate(row["h"]), std::nullopt);
  EXPECT_EQ(wmi_bool(row["g"]), true);
  // Text that reads as a number other than 0 counts as true; text that is no number stays unknown
  // and does not become false.
  EXPECT_EQ(wmi_bool(row["c"]), true);
  EXPECT_EQ(wmi_bool(row["d"]), std::nullopt);
  // Spaces and zero characters are stripped from both ends, in any mix. If nothing is left, as in
  // row k, the result is unknown and not an empty text.
  EXPECT_EQ(wmi_string(row["j"]), "Sample Co");
  EXPECT_EQ(wmi_string(row["k"]), std::nullopt);
  EXPECT_EQ(wmi_string(row["a"]), std::nullopt);
}

// Case and outer spaces do not matter for the match. A name that is not recognised is passed on
// trimmed but in its own spelling.
TEST(ValueRules, ChemistryNames) {
  EXPECT_EQ(chemistry_name("LION"), "lithiumIon");
  EXPECT_EQ(chemistry_name(" li-p "), "lithiumPolymer");
  EXPECT_EQ(chemistry_name("nimh"), "nickelMetalHydride");
  EXPECT_EQ(chemistry_name(" XyZ "), "XyZ");
}

// A source that answers from rows set by the test.
class RowSource : public pb::BatterySource {
 public:
  pb::StaticData static_answer;
  // Unless a test sets something else, the status query answers with the invalid class error,
  // which the session treats as having no rows.
  pb::WmiRows<pb::StatusRow> status_answer{{}, pb::WmiError{pb::kWbemInvalidClass, "no class"}};
  // Counts connection attempts, so that a test can tell a kept connection from one that was
  // dropped and opened again.
  int connects = 0;
  pb::RawPowerStatus power_status() override { return {}; }
  // Connecting always works here, so whether a session stays connected depends only on how the
  // queries answer.
  plat::Status<> connect() override {
    ++connects;
    return plat::kOk;
  }
  pb::StaticData static_data() override { return static_answer; }
  pb::WmiRows<pb::StatusRow> status() override { return status_answer; }
};

TEST(StaticData, JoinsTheThreeClassesByInstanceName) {
  RowSource src;
  pb::StaticDataRow a, b;
  a.instance_name = std::string("A");
  a.designed_capacity = std::uint64_t{4294967295};
  a.chemistry = std::uint64_t{0x4E4F494C};
  a.capabilities = std::uint64_t{0xC0000000};
  b.instance_name = std::string("B");
  b.designed_capacity = std::uint64_t{24000};
  src.static_answer.static_data.rows = {a, b};
  // B has a static row and C has none, so one row must be joined to an existing pack and the other
  // must add a pack.
  src.static_answer.full_charged_capacity.rows = {{std::string("B"), std::uint64_t{19900}},
                                                  {std::string("C"), std::uint64_t{1000}}};
  // Losing the cycle counts must not cost the other two classes: the packs are still returned.
  src.static_answer.cycle_count = {{}, pb::WmiError{0x80041003, "access denied"}};
  WmiSession session(src);
  auto r = read_static_data(session);
  // Has to hold before std::get below, which throws if the other alternative is present.
  ASSERT_TRUE(std::holds_alternative<std::vector<WmiPack>>(r));
  const auto& packs = std::get<0>(r);
  // The static rows come first in their own order, then the pack known only by its full capacity,
  // which is why fixed indexes work below.
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0].design, std::nullopt);  // 0xFFFFFFFF is unknown
  EXPECT_EQ(packs[0].chemistry, "lithiumIon");
  EXPECT_TRUE(packs[0].relative_units);
  EXPECT_EQ(packs[1].full, 19900u);
  EXPECT_EQ(packs[2].instance_name, "C");  // a full capacity without a static row adds a pack
  EXPECT_EQ(packs[2].design, std::nullopt);
  // The failed cycle query dropped the connection; the next query opens it again.
  EXPECT_FALSE(session.connected());
}

TEST(WmiSessionTest, NoDataCodesKeepTheConnection) {
  RowSource src;
  WmiSession session(src);
  auto r = session.status();  // invalid class: no rows
  ASSERT_TRUE(std::holds_alternative<std::vector<pb::StatusRow>>(r));
  EXPECT_TRUE(session.connected());
  // Unlike the invalid class code, this one is a real failure: the caller gets its message as text
  // and the session drops the connection.
  src.status_answer = {{}, pb::WmiError{pb::kWbemFailed, "generic failure"}};
  auto f = session.status();
  EXPECT_EQ(std::get<std::string>(f), "generic failure");
  EXPECT_FALSE(session.connected());
  src.status_answer = {};
  (void)session.status();
  // The first query opened the connection, the failed second one dropped it, and the third had to
  // open it again: two in all.
  EXPECT_EQ(src.connects, 2);
}

// Sets only the capacities and the cycle count; the other fields keep their defaults, so a case
// shows just what matters to it.
WmiPack pack(std::optional<std::uint64_t> design, std::optional<std::uint64_t> full,
             std::optional<std::uint32_t> cycles = {}) {
  WmiPack p;
  p.design = design;
  p.full = full;
  p.cycles = cycles;
  return p;
}

struct SnapCase {
  const char* what;
  PowerStatus power;
  std::vector<WmiPack> packs;
  std::vector<WmiStatusRow> rows;
  bool has_battery;
  std::optional<std::uint8_t> percent;
  ChargeState state;
};

// The defaults stand for a known flag and no charging. An empty ac or pct means that the system
// did not tell.
PowerStatus power(std::optional<bool> ac, std::optional<std::uint8_t> pct, bool flag_known = true,
                  bool charging = false) {
  PowerStatus p;
  p.ac_online = ac;
  p.percent = pct;
  p.flag_known = flag_known;
  p.charging = charging;
  return p;
}

WmiStatusRow row(std::optional<std::uint64_t> remaining, std::optional<bool> charging = std::nullopt,
                 std::optional<bool> online = std::nullopt) {
  WmiStatusRow r;
  r.remaining = remaining;
  r.charging = charging;
  r.power_online = online;
  return r;
}

TEST(BuildSnapshot, StateAndPercentTable) {
  const auto one = std::vector<WmiPack>{pack(52400, 48200)};
  // Plugged in counts as full from 98 on, and an unknown percentage does not. A row that says
  // charging wins over the power line being off. With no percentage from the system it is worked
  // out from the rows: 24100 of 48200 is 50, 119 of 200 is 59.5 and rounds to 60, and 60000 of
  // 48200 is held at 100.
  const SnapCase cases[] = {
      {"flag unknown, percent 57, nothing else",
       power(std::nullopt, 57, false, false),
       {},
       {},
       false,
       57,
       ChargeState::Unknown},
      {"desktop: flag 128, percent 255", power(true, std::nullopt), {}, {}, false, std::nullopt, ChargeState::Unknown},
      {"plugged at 98", power(true, 98), one, {}, true, 98, ChargeState::Full},
      {"plugged at 97", power(true, 97), one, {}, true, 97, ChargeState::PluggedIn},
      {"plugged, percent unknown", power(true, std::nullopt), one, {}, true, std::nullopt, ChargeState::PluggedIn},
      {"charging row with the line off", power(false, 50), one, {row(24100, true)}, true, 50, ChargeState::Charging},
      {"percent from rows: half", power(std::nullopt, std::nullopt), one, {row(24100)}, true, 50, ChargeState::Unknown},
      {"percent from rows: 59.5 rounds up",
       power(false, std::nullopt),
       {pack(300, 200)},
       {row(119)},
       true,
       60,
       ChargeState::OnBattery},
      {"percent from rows: above full",
       power(false, std::nullopt),
       one,
       {row(60000)},
       true,
       100,
       ChargeState::OnBattery},
      {"power line from the first row that knows it",
       power(std::nullopt, 40),
       one,
       {row(1, std::nullopt, std::nullopt), row(1, std::nullopt, false)},
       true,
       40,
       ChargeState::OnBattery},
  };
  for (const auto& c : cases) {
    const BatterySnapshot s = build_snapshot(c.power, c.packs, c.rows, false, 1);
    EXPECT_EQ(s.has_battery, c.has_battery) << c.what;
    EXPECT_EQ(s.percent, c.percent) << c.what;
    EXPECT_EQ(s.state, c.state) << c.what;
  }
}

TEST(BuildSnapshot, CapacitiesHealthRatesAndLifetime) {
  // One pack without a full capacity hides the totals and the health, but both packs are listed.
  auto s = build_snapshot(power(false, 50), {pack(23200, 21800, 240), pack(24000, std::nullopt, 455)}, {}, false, 1);
  // A sum that leaves out one pack would look like a real but too small capacity, so the total
  // stays unknown.
  EXPECT_EQ(s.design_mwh, std::nullopt);
  EXPECT_EQ(s.health, std::nullopt);
  ASSERT_EQ(s.packs.size(), 2u);
  EXPECT_EQ(s.packs[1].full_mwh, std::nullopt);
  // The highest count of the packs, not the sum of 240 and 455.
  EXPECT_EQ(s.cycles, 455u);

  auto over = build_snapshot(power(true, 100), {pack(52400, 53500)}, {}, false, 1);
  // 53500 / 52400 * 100: a battery above its design capacity keeps its true figure here and in the
  // JSON. Only the tooltip limits it to 100.
  EXPECT_EQ(over.health, 102.09923664122138);
  EXPECT_NE(snapshot_to_json(over).find("\"health\":102.09923664122138"), std::string::npos);

  WmiStatusRow a = row(1000), b = row(1000);
  a.charge_rate = 5000;
  a.discharge_rate = 7000;
  b.discharge_rate = 3000;
  PowerStatus p = power(false, 50);
  p.lifetime = 0;
  auto dis = build_snapshot(p, {pack(52400, 48200)}, {a, b}, false, 1);
  // The rows are added up, 7000 + 3000. The charge rate of 5000 is present in a row but is dropped
  // because the state is on battery.
  EXPECT_EQ(dis.discharge_rate_mw, 10000u);
  EXPECT_EQ(dis.charge_rate_mw, std::nullopt);  // only in its own state
  EXPECT_EQ(dis.time_left_secs, std::nullopt);  // a lifetime of 0 is unknown
}

TEST(SnapshotJson, ExampleOfOnePackCharging) {
  WmiPack p = pack(52400, 48200, 187);
  p.chemistry = "lithiumIon";
  p.manufacturer = "Sample Co";
  p.device_name = "SB-52A";
  WmiStatusRow r = row(41934, true, true);
  r.charge_rate = 23400;
  r.voltage = 12910;
  auto s = build_snapshot(power(true, 87, true, true), {p}, {r}, false, 1773000000);
  // Compares the whole text, so the order of the keys counts too, and unknown values must appear
  // as null and not be left out. Health is 48200 / 52400 * 100, and the pack's name joins
  // manufacturer and device name.
  EXPECT_EQ(snapshot_to_json(s),
            R"({"sample":false,"hasBattery":true,"acOnline":true,"percent":87,"state":"charging","timeLeftSecs":null,)"
            R"("chargeRateMw":23400,"dischargeRateMw":null,"voltageMv":12910,"designMwh":52400,"fullMwh":48200,)"
            R"("relativeUnits":false,"health":91.98473282442748,"cycles":187,"chemistry":"lithiumIon",)"
            R"("manufacturer":"Sample Co","model":"SB-52A","packs":[{"name":"Sample Co SB-52A","designMwh":52400,)"
            R"("fullMwh":48200,"cycles":187}],"updatedAt":1773000000})");
  s.health = 92.0;
  // A whole number keeps its ".0", so health is written as a fraction in every case tested here.
  EXPECT_NE(snapshot_to_json(s).find("\"health\":92.0,"), std::string::npos);
  s.manufacturer = std::string("Bad\xff");
  EXPECT_NE(snapshot_to_json(s).find("Bad\xEF\xBF\xBD"), std::string::npos);  // replaced, not thrown
}

TEST(Tooltip, EnglishTexts) {
  const Translator en = kvtest::english();
  BatterySnapshot s;
  // A default snapshot has no battery, and that alone decides the text.
  EXPECT_EQ(tooltip_text(s, en), "Kalvora: no battery found");
  s.has_battery = true;
  s.percent = 87;
  s.state = ChargeState::Charging;
  s.health = 92.4;
  EXPECT_EQ(tooltip_text(s, en), "Battery 87%, charging · health 92%");
  s.percent.reset();
  s.state = ChargeState::OnBattery;
  s.health = 105.3;
  // Without a percentage the number is left out and the text still reads well. The health of 105.3
  // is shown as 100.
  EXPECT_EQ(tooltip_text(s, en), "Battery, on battery · health 100%");
  s.health = 91.5;
  s.percent = 5;
  s.state = ChargeState::Full;
  // The snapshot is reused from step to step, so health is now 91.5, which rounds up to 92.
  EXPECT_EQ(tooltip_text(s, en), "Battery 5%, fully charged · health 92%");
  s.health.reset();
  EXPECT_EQ(tooltip_text(s, en), "Battery 5%, fully charged");
}

}  // namespace
