// The battery as the app's readings see it: Windows-shaped records (the power-status bytes of
// GetSystemPowerStatus and rows of the ROOT\WMI battery classes), whatever the system below.
// Keeping this shape lets the value rules above it stay the same on every platform; each class
// is a struct with one field per property, so a misspelt property does not compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace plat::battery {

// What one GetSystemPowerStatus call yields; ok false when the call failed.
struct RawPowerStatus {
  bool ok = false;
  std::uint8_t ac_line_status = 255;     // 0 off, 1 on, 255 unknown
  std::uint8_t battery_flag = 255;       // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
  std::uint8_t life_percent = 255;       // 0..100, 255 unknown
  std::uint32_t life_time = 0xFFFFFFFF;  // seconds, 0xFFFFFFFF unknown
};

// A property value as WMI hands it out (VARIANT kinds that the battery classes use).
// std::monostate is a property the row does not carry, or carries as null: every value rule
// reads both as absent.
using WmiValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

inline constexpr std::uint32_t kWbemNotFound = 0x80041002;
inline constexpr std::uint32_t kWbemNotSupported = 0x8004100C;
inline constexpr std::uint32_t kWbemInvalidClass = 0x80041010;
inline constexpr std::uint32_t kWbemFailed = 0x80041001;

struct WmiError {
  std::uint32_t code = kWbemFailed;
  std::string text;
};

// BatteryStaticData.
struct StaticDataRow {
  WmiValue instance_name;
  WmiValue designed_capacity;
  WmiValue manufacture_name;
  WmiValue device_name;
  WmiValue chemistry;
  WmiValue capabilities;
};

// BatteryFullChargedCapacity.
struct FullChargedCapacityRow {
  WmiValue instance_name;
  WmiValue full_charged_capacity;
};

// BatteryCycleCount.
struct CycleCountRow {
  WmiValue instance_name;
  WmiValue cycle_count;
};

// BatteryStatus.
struct StatusRow {
  WmiValue remaining_capacity;
  WmiValue charge_rate;
  WmiValue discharge_rate;
  WmiValue voltage;
  WmiValue charging;
  WmiValue power_online;
};

// The rows of one class, or the error of its query.
template <typename Row>
struct WmiRows {
  std::vector<Row> rows;
  std::optional<WmiError> error;  // set when the query failed
};

// The three static classes, each queried on its own: one may fail while the others answer.
struct StaticData {
  WmiRows<StaticDataRow> static_data;
  WmiRows<FullChargedCapacityRow> full_charged_capacity;
  WmiRows<CycleCountRow> cycle_count;
};

// Capabilities bits of BatteryStaticData.
inline constexpr std::uint32_t kCapSystemBattery = 0x80000000u;
inline constexpr std::uint32_t kCapRelativeUnits = 0x40000000u;

// One source of battery readings. Calls come from one thread at a time. A pass of the battery
// thread calls power_status() first; static_data() and status() in that pass answer from the
// same reading, so one snapshot never mixes two moments.
class BatterySource {
 public:
  virtual ~BatterySource() = default;
  virtual RawPowerStatus power_status() = 0;
  // Opens the connection the queries use, or fails with the reason.
  virtual Status<> connect() { return kOk; }
  virtual StaticData static_data() = 0;
  virtual WmiRows<StatusRow> status() = 0;
};

}  // namespace plat::battery
