// The made-up battery shown in sample mode: packs, a half-hour charge curve, and the power
// status and status rows derived from them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/battery_snapshot.hpp"
#include "app/sample_mode.hpp"
#include "platform/battery/battery_source.hpp"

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

// The sample battery as a source would report it, so sample mode takes the real readings' path.
plat::battery::RawPowerStatus sample_raw_power_status(const SampleCharge& charge, const std::vector<SamplePack>& packs);
plat::battery::StaticData sample_static_data(const std::vector<SamplePack>& packs);
plat::battery::WmiRows<plat::battery::StatusRow> sample_status(const SampleCharge& charge,
                                                               const std::vector<SamplePack>& packs);

// The same records after the value rules.
PowerStatus sample_power_status(const SampleCharge& charge, const std::vector<SamplePack>& packs);
std::vector<WmiPack> sample_wmi_packs(const std::vector<SamplePack>& packs);
std::vector<WmiStatusRow> sample_status_rows(const SampleCharge& charge, const std::vector<SamplePack>& packs);

// The battery source of sample mode. Each power_status() takes the charge from the clock; the
// status rows of that pass follow the same charge.
class SampleBatterySource : public plat::battery::BatterySource {
 public:
  SampleBatterySource(SampleMode mode, std::function<std::uint64_t()> unix_secs);
  plat::battery::RawPowerStatus power_status() override;
  plat::battery::StaticData static_data() override;
  plat::battery::WmiRows<plat::battery::StatusRow> status() override;

 private:
  std::vector<SamplePack> packs_;
  std::function<std::uint64_t()> unix_secs_;
  std::optional<SampleCharge> charge_;
};

}  // namespace kalvora
