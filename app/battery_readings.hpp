// One reading of the battery: the power status and the four battery classes, their value
// rules, and the assembly of a BatterySnapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/battery_snapshot.hpp"
#include "platform/battery/battery_source.hpp"

namespace kalvora {

using plat::battery::WmiRow;

PowerStatus power_status_from_raw(const plat::battery::RawPowerStatus& raw);
PowerStatus read_power_status(plat::battery::BatterySource& source);

// The battery thread's connection to the source: opened on first use, kept between queries,
// dropped after a failure other than "no such data".
class WmiSession {
 public:
  explicit WmiSession(plat::battery::BatterySource& source) : source_(source) {}
  // Rows, or the error text.
  std::variant<std::vector<WmiRow>, std::string> query(const std::string& class_name);
  bool connected() const { return connected_; }

 private:
  plat::battery::BatterySource& source_;
  bool connected_ = false;
};

std::optional<std::int64_t> wmi_int(const WmiRow& row, const std::string& name);
std::optional<bool> wmi_bool(const WmiRow& row, const std::string& name);
std::optional<std::uint64_t> wmi_rate(const WmiRow& row, const std::string& name);
std::optional<std::string> wmi_string(const WmiRow& row, const std::string& name);
std::string chemistry_name(const std::string& code);

std::variant<std::vector<WmiPack>, std::string> read_static_data(WmiSession& session);
std::variant<std::vector<WmiStatusRow>, std::string> read_status_rows(WmiSession& session);

BatterySnapshot build_snapshot(const PowerStatus& power, const std::vector<WmiPack>& packs,
                               const std::vector<WmiStatusRow>& rows, bool sample, std::uint64_t now);

}  // namespace kalvora
