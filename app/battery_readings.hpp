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

using plat::battery::WmiValue;

PowerStatus power_status_from_raw(const plat::battery::RawPowerStatus& raw);
PowerStatus read_power_status(plat::battery::BatterySource& source);

// The battery thread's connection to the source: opened on first use, kept between queries,
// dropped after a failure other than "no such data".
class WmiSession {
 public:
  explicit WmiSession(plat::battery::BatterySource& source) : source_(source) {}
  template <typename Row>
  using Rows = std::variant<std::vector<Row>, std::string>;  // rows, or the error text
  struct StaticRows {
    Rows<plat::battery::StaticDataRow> static_data;
    Rows<plat::battery::FullChargedCapacityRow> full_charged_capacity;
    Rows<plat::battery::CycleCountRow> cycle_count;
  };
  // An error text when the connection cannot be opened.
  std::variant<StaticRows, std::string> static_data();
  Rows<plat::battery::StatusRow> status();
  bool connected() const { return connected_; }

 private:
  plat::Status<> connect();
  template <typename Row>
  Rows<Row> take(plat::battery::WmiRows<Row>&& rows);

  plat::battery::BatterySource& source_;
  bool connected_ = false;
};

std::optional<std::int64_t> wmi_int(const WmiValue& value);
std::optional<bool> wmi_bool(const WmiValue& value);
std::optional<std::uint64_t> wmi_rate(const WmiValue& value);
std::optional<std::string> wmi_string(const WmiValue& value);
std::string chemistry_name(const std::string& code);

// The value rules over the rows of the three static classes, joined by instance name.
std::vector<WmiPack> packs_from_rows(const std::vector<plat::battery::StaticDataRow>& static_rows,
                                     const std::vector<plat::battery::FullChargedCapacityRow>& full_rows,
                                     const std::vector<plat::battery::CycleCountRow>& cycle_rows);
std::vector<WmiStatusRow> status_from_rows(const std::vector<plat::battery::StatusRow>& rows);

std::variant<std::vector<WmiPack>, std::string> read_static_data(WmiSession& session);
std::variant<std::vector<WmiStatusRow>, std::string> read_status_rows(WmiSession& session);

BatterySnapshot build_snapshot(const PowerStatus& power, const std::vector<WmiPack>& packs,
                               const std::vector<WmiStatusRow>& rows, bool sample, std::uint64_t now);

}  // namespace kalvora
