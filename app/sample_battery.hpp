// The made-up battery shown in sample mode: packs, a half-hour charge curve, and the power
// status and status rows derived from them.
#pragma once

#include <cstdint>
#include <vector>

#include "app/battery_snapshot.hpp"
#include "app/sample_mode.hpp"

namespace kalvora {

struct SamplePack {
  std::uint64_t design_mwh = 0;
  std::uint64_t full_mwh = 0;
  std::uint32_t cycles = 0;
};

struct SampleCharge {
  bool charging = false;
  double percent = 0;
};

std::vector<SamplePack> sample_packs(SampleMode mode);
SampleCharge sample_charge(std::uint64_t now_unix_secs);

PowerStatus sample_power_status(const SampleCharge& charge, const std::vector<SamplePack>& packs);
std::vector<WmiPack> sample_wmi_packs(const std::vector<SamplePack>& packs);
std::vector<WmiStatusRow> sample_status_rows(const SampleCharge& charge, const std::vector<SamplePack>& packs);

}  // namespace kalvora
