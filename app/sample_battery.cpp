#include "app/sample_battery.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/battery_readings.hpp"

namespace kalvora {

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
  const std::uint64_t t = now_unix_secs % 1800;
  if (t < 900) return {true, 40.0 + static_cast<double>(55 * t) / 900.0};
  return {false, 95.0 + static_cast<double>(t - 900) * (-55.0) / 900.0};
}

PowerStatus sample_power_status(const SampleCharge& charge, const std::vector<SamplePack>& packs) {
  PowerStatus p;
  p.ac_online = charge.charging;
  p.flag_known = true;
  p.charging = charge.charging;
  p.no_system_battery = false;
  p.percent = static_cast<std::uint8_t>(std::round(charge.percent));
  if (!charge.charging) {
    std::uint64_t full = 0;
    for (const auto& pk : packs) full += pk.full_mwh;
    const double secs = charge.percent * static_cast<double>(full) / 100.0 / 9800.0 * 3600.0;
    p.lifetime = static_cast<std::uint32_t>(std::clamp(std::trunc(secs), 0.0, 4294967295.0));
  }
  return p;
}

std::vector<WmiPack> sample_wmi_packs(const std::vector<SamplePack>& packs) {
  std::vector<WmiPack> out;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    WmiPack p;
    p.instance_name = "SAMPLE\\" + std::to_string(i);
    p.design = packs[i].design_mwh;
    p.full = packs[i].full_mwh;
    p.cycles = packs[i].cycles;
    p.chemistry = chemistry_name("LION");
    p.manufacturer = "Sample Co";
    p.device_name = i == 0 ? "SB-52A" : "SB-24B";
    p.relative_units = false;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<WmiStatusRow> sample_status_rows(const SampleCharge& charge, const std::vector<SamplePack>& packs) {
  std::vector<WmiStatusRow> rows;
  const std::uint64_t n = packs.empty() ? 1 : packs.size();
  for (const auto& pk : packs) {
    WmiStatusRow r;
    r.remaining = static_cast<std::uint64_t>(static_cast<double>(pk.full_mwh) * charge.percent / 100.0);
    if (charge.charging) r.charge_rate = 23400 / n;
    else r.discharge_rate = 9800 / n;
    r.voltage = charge.charging ? 12910 : 11620;
    r.charging = charge.charging;
    r.power_online = charge.charging;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace kalvora
