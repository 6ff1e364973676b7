// Battery readings from the kernel's power-supply class (/sys/class/power_supply), turned into
// the Windows-shaped records of battery_source.hpp: energy and charge drivers, several packs,
// mains and USB supplies. Micro-units become milli-units; a charge in µAh becomes mWh through
// one voltage per battery, kept for the life of the source.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/battery/battery_source.hpp"

namespace plat::battery {

inline constexpr const char* kDefaultPowerSupplyRoot = "/sys/class/power_supply";

// The attribute files a reading may look at, in no particular order.
enum class SupplyAttr : std::uint8_t {
  kType,
  kPresent,
  kScope,
  kOnline,
  kStatus,
  kCapacity,
  kEnergyFullDesign,
  kEnergyFull,
  kEnergyNow,
  kChargeFullDesign,
  kChargeFull,
  kChargeNow,
  kPowerNow,
  kCurrentNow,
  kVoltageNow,
  kVoltageMinDesign,
  kVoltageMaxDesign,
  kCycleCount,
  kTimeToEmptyNow,
  kTechnology,
  kManufacturer,
  kModelName,
  kCount,
};

class SysfsBatterySource : public BatterySource {
 public:
  explicit SysfsBatterySource(std::filesystem::path root = kDefaultPowerSupplyRoot);
  ~SysfsBatterySource() override;
  SysfsBatterySource(const SysfsBatterySource&) = delete;
  SysfsBatterySource& operator=(const SysfsBatterySource&) = delete;

  // Starts a new reading: the folder is listed once and each attribute file is read at most
  // once until the next call.
  RawPowerStatus power_status() override;
  // Answer from the current reading; the first call without one starts it.
  StaticData static_data() override;
  WmiRows<StatusRow> status() override;

  const std::filesystem::path& root() const { return root_; }

  // The attribute files the current reading looked at, per supply folder in listing order
  // (the benchmark reads the same ones as its anchor).
  std::vector<std::pair<std::string, std::vector<std::string>>> files_read() const;

 private:
  struct Supply {
    std::string name;
    int fd = -1;
    std::array<std::optional<std::string>, static_cast<std::size_t>(SupplyAttr::kCount)> values;
    std::uint32_t read_mask = 0;
  };
  // One system battery of the reading in the units of its capacities: mWh and mW, or mAh and
  // mA (relative) when no voltage is known to turn charge into energy.
  struct Battery {
    Supply* supply = nullptr;
    bool relative = false;
    std::optional<std::uint64_t> full, now;
  };

  void begin_reading();
  void end_reading();
  void ensure_reading();
  const std::optional<std::string>& attr(Supply& s, SupplyAttr a);
  std::optional<std::int64_t> number(Supply& s, SupplyAttr a);
  std::optional<std::uint64_t> run_voltage(Supply& s);
  std::optional<std::uint64_t> capacity(Supply& s, SupplyAttr energy, SupplyAttr charge, bool& relative);
  std::optional<std::uint64_t> rate(Supply& s, bool& relative);
  std::optional<bool> outside_power();
  bool is_system_battery(Supply& s);
  std::vector<Supply*> batteries();

  std::filesystem::path root_;
  bool have_reading_ = false;
  int error_ = 0;  // errno of listing the folder; 0 when it was listed
  std::vector<Supply> supplies_;
  // Volts (µV) that turn a battery's charge into energy, chosen once per battery so its
  // capacities do not move with the momentary voltage.
  std::map<std::string, std::uint64_t> voltage_for_run_;
};

}  // namespace plat::battery
