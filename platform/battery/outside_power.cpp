#include "platform/battery/outside_power.hpp"

#include <algorithm>

namespace plat::battery {
namespace {

bool is_battery(const SupplyLine& s) { return s.type == "Battery"; }

// A UPS feeds the machine but is a battery of its own; it says nothing about the wall socket.
bool is_external(const SupplyLine& s) { return !is_battery(s) && s.type != "UPS" && s.online.has_value(); }

}  // namespace

std::optional<bool> on_outside_power(const std::vector<SupplyLine>& supplies) {
  auto any = [&](auto pred) { return std::any_of(supplies.begin(), supplies.end(), pred); };
  if (any([](const SupplyLine& s) { return is_external(s) && *s.online; })) return true;
  auto battery_is = [](const char* status) {
    return [status](const SupplyLine& s) { return is_battery(s) && s.status == status; };
  };
  if (any(battery_is("Discharging"))) return false;
  if (any(battery_is("Charging")) || any(battery_is("Full")) || any(battery_is("Not charging"))) return true;
  if (any(is_external)) return false;
  return std::nullopt;
}

}  // namespace plat::battery
