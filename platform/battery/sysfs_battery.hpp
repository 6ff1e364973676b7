// Battery readings from the kernel's power-supply class (/sys/class/power_supply), turned into
// the Windows-shaped records of battery_source.hpp: energy and charge drivers, several packs,
// mains and USB supplies. Micro-units become milli-units; a charge in µAh becomes mWh through
// the pack's design voltage.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/battery/battery_source.hpp"

namespace plat::battery {

inline constexpr const char* kDefaultPowerSupplyRoot = "/sys/class/power_supply";

class SysfsBatterySource : public BatterySource {
 public:
  explicit SysfsBatterySource(std::filesystem::path root = kDefaultPowerSupplyRoot);

  RawPowerStatus power_status() override;
  WmiQueryResult query(const std::string& class_name) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace plat::battery
