// The battery report in the XML form that the report reader takes: the batteries with their
// capacities and cycle counts, and a capacity history. The system keeps no capacity history of
// its own here, so the history is one entry for the day of the report.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/battery/battery_source.hpp"

namespace plat::battery {

// nullopt when the source lists no battery (there is nothing to report on).
std::optional<std::string> battery_report_xml(BatterySource& source, std::chrono::year_month_day today);

}  // namespace plat::battery
