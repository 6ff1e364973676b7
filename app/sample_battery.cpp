/*
 * Makes up a battery whose values depend only on the sample mode and the clock. The mode fixes the
 * packs, the time fixes the charge, and both are turned into the raw records a real source would
 * give. Helper functions pass those records through the app's usual conversions. The source object
 * stores the charge at each power status call so that the status rows read afterwards agree with
 * it.
 */
#include "app/sample_battery.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/battery_readings.hpp"

namespace kalvora {

// Each row is design capacity, full capacity and cycles. Mode 3 has a full capacity above design,
// and mode 4 has two packs.
std::vector<SamplePack> sample_packs(SampleMode mode) {
  switch (mode) {
    case 1: return {{52400, 37700, 612}};
    case 2: return {{52400, 28300, 1043}};
    case 3: return {{52400, 53500, 12}};
    case 4: return {{23200, 21800, 240}, {24000, 19900, 455}};
    default: return {{52400, 48200, 187}};
  }
}

SampleCharge sample_charge(std::uint64_t now_unix_secs) {
  // A 30-minute loop: 15 minutes up from 40 % to 95 %, then 15 minutes back down. Both t = 450 and
  // t = 1350 give 67.5 %, the first charging and the second not.
  const std::uint64_t t = now_unix_secs % 1800;
  if (t < 900) return {true, 40.0 + static_cast<double>(55 * t) / 900.0};
  return {false, 95.0 + static_cast<double>(t - 900) * (-55.0) / 900.0};
}

plat::battery::RawPowerStatus sample_raw_power_status(const SampleCharge& charge,
                                                      const std::vector<SamplePack>& packs) {
  plat::battery::RawPowerStatus p;
  p.ok = true;
  p.ac_line_status = charge.charging ? 1 : 0;
  p.battery_flag = charge.charging ? 8 : 0;
  p.life_percent = static_cast<std::uint8_t>(std::round(charge.percent));
  if (!charge.charging) {
    std::uint64_t full = 0;
    for (const auto& pk : packs) full += pk.full_mwh;
    // Energy left in mWh divided by a 9800 mW draw gives hours, then seconds. At 95 % of 48200 mWh
    // that is 45790 / 9800 * 3600, cut to 16820.
    const double secs = charge.percent * static_cast<double>(full) / 100.0 / 9800.0 * 3600.0;
    p.life_time = static_cast<std::uint32_t>(std::clamp(std::trunc(secs), 0.0, 4294967295.0));
  }
  return p;
}

plat::battery::StaticData sample_static_data(const std::vector<SamplePack>& packs) {
  plat::battery::StaticData d;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    // The same name goes into all three row lists, so the rows of one pack can be matched.
    const std::string name = "SAMPLE\\" + std::to_string(i);
    plat::battery::StaticDataRow row;
    row.instance_name = name;
    row.designed_capacity = packs[i].design_mwh;
    row.manufacture_name = std::string("Sample Co");
    row.device_name = std::string(i == 0 ? "SB-52A" : "SB-24B");
    row.chemistry = std::string("LION");
    row.capabilities = std::uint64_t{plat::battery::kCapSystemBattery};
    d.static_data.rows.push_back(std::move(row));
    d.full_charged_capacity.rows.push_back({name, packs[i].full_mwh});
    d.cycle_count.rows.push_back({name, std::uint64_t{packs[i].cycles}});
  }
  return d;
}

plat::battery::WmiRows<plat::battery::StatusRow> sample_status(const SampleCharge& charge,
                                                               const std::vector<SamplePack>& packs) {
  plat::battery::WmiRows<plat::battery::StatusRow> out;
  const std::uint64_t n = packs.empty() ? 1 : packs.size();
  for (const auto& pk : packs) {
    plat::battery::StatusRow r;
    r.remaining_capacity = static_cast<std::uint64_t>(static_cast<double>(pk.full_mwh) * charge.percent / 100.0);
    // The total rate is shared among the packs, so two packs charge at 11700 each and discharge at
    // 4900 each. The discharge total is the 9800 used for the remaining time above.
    if (charge.charging) r.charge_rate = 23400 / n;
    else r.discharge_rate = 9800 / n;
    r.voltage = std::uint64_t{charge.charging ? 12910u : 11620u};
    r.charging = charge.charging;
    r.power_online = charge.charging;
    out.rows.push_back(std::move(r));
  }
  return out;
}

PowerStatus sample_power_status(const SampleCharge& charge, const std::vector<SamplePack>& packs) {
  return power_status_from_raw(sample_raw_power_status(charge, packs));
}

std::vector<WmiPack> sample_wmi_packs(const std::vector<SamplePack>& packs) {
  const plat::battery::StaticData d = sample_static_data(packs);
  return packs_from_rows(d.static_data.rows, d.full_charged_capacity.rows, d.cycle_count.rows);
}

std::vector<WmiStatusRow> sample_status_rows(const SampleCharge& charge, const std::vector<SamplePack>& packs) {
  return status_from_rows(sample_status(charge, packs).rows);
}

SampleBatterySource::SampleBatterySource(SampleMode mode, std::function<std::uint64_t()> unix_secs)
    : packs_(sample_packs(mode)), unix_secs_(std::move(unix_secs)) {}

plat::battery::RawPowerStatus SampleBatterySource::power_status() {
  charge_ = sample_charge(unix_secs_());
  return sample_raw_power_status(*charge_, packs_);
}

plat::battery::StaticData SampleBatterySource::static_data() { return sample_static_data(packs_); }

plat::battery::WmiRows<plat::battery::StatusRow> SampleBatterySource::status() {
  // Covers a status call made before the first power_status; later calls reuse the stored charge
  // and do not read the clock.
  if (!charge_) charge_ = sample_charge(unix_secs_());
  return sample_status(*charge_, packs_);
}

}  // namespace kalvora
