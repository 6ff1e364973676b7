// Whether the machine runs on outside power, decided from every power supply at once: the
// external supplies' online flags and the batteries' own statuses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plat::battery {

// One supply folder as the decision sees it: its type ("Mains", "USB", "USB_PD", "USB_C",
// "Battery", ...) and, for a battery, its status ("Charging", "Discharging", "Full",
// "Not charging", "Unknown"); for anything else its online flag, none when it has none.
struct SupplyLine {
  std::string type;
  std::optional<bool> online;
  std::string status;
};

// True on outside power, false on battery, none when nothing tells. An external supply that is
// online decides at once. Otherwise a discharging battery means the machine runs on it (a second
// battery may be charging from it). Otherwise a battery that charges, is full or is held at a
// charge limit is fed from outside even when every supply reads offline: USB-C ports often do.
// Otherwise listed supplies that are all offline mean on battery.
std::optional<bool> on_outside_power(const std::vector<SupplyLine>& supplies);

}  // namespace plat::battery
