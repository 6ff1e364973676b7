// The battery as the app's readings see it: Windows-shaped records (the power-status bytes of
// GetSystemPowerStatus and rows of the ROOT\WMI battery classes), whatever the system below.
// Keeping this shape lets the value rules above it stay the same on every platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plat::battery {

// What one GetSystemPowerStatus call yields; ok false when the call failed.
struct RawPowerStatus {
  bool ok = false;
  std::uint8_t ac_line_status = 255;  // 0 off, 1 on, 255 unknown
  std::uint8_t battery_flag = 255;    // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
  std::uint8_t life_percent = 255;    // 0..100, 255 unknown
  std::uint32_t life_time = 0xFFFFFFFF;  // seconds, 0xFFFFFFFF unknown
};

// A property value as WMI hands it out (VARIANT kinds that the battery classes use).
using WmiValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
// Property name -> value; a property that is not in the map is absent.
using WmiRow = std::map<std::string, WmiValue>;

inline constexpr std::uint32_t kWbemNotFound = 0x80041002;
inline constexpr std::uint32_t kWbemNotSupported = 0x8004100C;
inline constexpr std::uint32_t kWbemInvalidClass = 0x80041010;
inline constexpr std::uint32_t kWbemFailed = 0x80041001;

struct WmiError {
  std::uint32_t code = kWbemFailed;
  std::string text;
};

struct WmiQueryResult {
  std::vector<WmiRow> rows;
  std::optional<WmiError> error;  // set when the query failed
};

// Capabilities bits of BatteryStaticData.
inline constexpr std::uint32_t kCapSystemBattery = 0x80000000u;
inline constexpr std::uint32_t kCapRelativeUnits = 0x40000000u;

// One source of battery readings. Calls come from one thread at a time.
class BatterySource {
 public:
  virtual ~BatterySource() = default;
  virtual RawPowerStatus power_status() = 0;
  // Opens the connection the queries use; the error text when that fails.
  virtual std::optional<std::string> connect() { return std::nullopt; }
  // "BatteryStaticData", "BatteryFullChargedCapacity", "BatteryCycleCount", "BatteryStatus".
  // A class this source does not know fails with kWbemInvalidClass.
  virtual WmiQueryResult query(const std::string& class_name) = 0;
};

}  // namespace plat::battery
