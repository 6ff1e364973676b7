// One battery reading as the page, the tray tooltip, the 80 % rule and the history see it,
// and the records it is assembled from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/battery/battery_source.hpp"

namespace kalvora {

// A default-constructed value stands for "nothing known": the battery loop uses one when it has no
// source. An empty optional therefore means unread, not off or 0%, and `no_system_battery` stays
// false until a reading says otherwise.
struct PowerStatus {
  std::optional<bool> ac_online;
  bool flag_known = false;
  bool charging = false;
  bool no_system_battery = false;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint32_t> lifetime;
};

struct WmiPack {
  std::optional<std::uint64_t> design;
  std::optional<std::uint64_t> full;
  std::string instance_name;
  std::optional<std::string> chemistry;
  std::optional<std::string> manufacturer;
  std::optional<std::string> device_name;
  std::optional<std::uint32_t> cycles;
  bool relative_units = false;
};

struct WmiStatusRow {
  std::optional<std::uint64_t> remaining;
  std::optional<std::uint64_t> charge_rate;
  std::optional<std::uint64_t> discharge_rate;
  std::optional<std::uint64_t> voltage;
  std::optional<bool> charging;
  std::optional<bool> power_online;
};

// `charge_state_text` supplies the last part of translation keys such as "app.tooltip.percent."
// plus the state, so its strings must stay in step with those keys.
enum class ChargeState : std::uint8_t { Charging = 0, Full = 1, PluggedIn = 2, OnBattery = 3, Unknown = 4 };
const char* charge_state_text(ChargeState state);

struct PackEntry {
  std::optional<std::string> name;
  std::optional<std::uint64_t> design_mwh;
  std::optional<std::uint64_t> full_mwh;
  std::optional<std::uint32_t> cycles;
  // Two absent values compare equal, but absent and 0 differ: a pack without a cycle count does
  // not match one that reports 0 cycles.
  bool operator==(const PackEntry&) const = default;
};

struct BatterySnapshot {
  bool sample = false;
  bool has_battery = false;
  // Empty means unknown. The 80 % rule compares it with true, so an unknown supply counts as
  // unplugged there and resets the rule.
  std::optional<bool> ac_online;
  std::optional<std::uint8_t> percent;
  ChargeState state = ChargeState::Unknown;
  std::optional<std::uint32_t> time_left_secs;
  std::optional<std::uint64_t> charge_rate_mw;
  std::optional<std::uint64_t> discharge_rate_mw;
  std::optional<std::uint64_t> voltage_mv;
  std::optional<std::uint64_t> design_mwh;
  std::optional<std::uint64_t> full_mwh;
  bool relative_units = false;
  // A percentage that may exceed 100 or be non-finite; the tooltip checks and clamps it before
  // display.
  std::optional<double> health;
  std::optional<std::uint32_t> cycles;
  std::optional<std::string> chemistry;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::vector<PackEntry> packs;
  std::uint64_t updated_at = 0;
};

// Compact JSON with every key, in the page's key order.
std::string snapshot_to_json(const BatterySnapshot& snapshot);

}  // namespace kalvora
