/*
 * Builds the battery report as one XML string from a single static_data() call. Each static row
 * becomes a Battery element, joined by instance name with its full charge capacity and cycle count
 * rows. The same loop adds up the capacities for the history entry, which is written only when
 * every battery had usable figures. Text from the source goes through escape before it enters the
 * XML.
 */
#include "platform/battery/report_xml.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace plat::battery {
namespace {

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not compare as below 0x20 and
// get dropped.
std::string escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (const unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 has no place for other control characters.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes either integer form, but a signed value only when it is not negative. Everything else
// gives nullopt, and each caller picks its own default.
std::optional<std::uint64_t> number(const WmiValue& v) {
  if (auto u = std::get_if<std::uint64_t>(&v)) return *u;
  if (auto i = std::get_if<std::int64_t>(&v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::string> text(const WmiValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// Gives the first row whose name equals instance, or null for a failed table or no match. The
// pointer leads into rows, so it lasts only as long as they do.
template <typename Row>
const Row* find_row(const WmiRows<Row>& rows, const std::string& instance) {
  if (rows.error) return nullptr;
  for (const auto& r : rows.rows) {
    if (text(r.instance_name).value_or("") == instance) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> battery_report_xml(BatterySource& source, std::chrono::year_month_day today) {
  const StaticData data = source.static_data();
  // Only the static table can stop the report. An error in one of the other two makes find_row
  // return null, and the value is taken as 0.
  if (data.static_data.error || data.static_data.rows.empty()) return std::nullopt;

  const std::string day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()),
                                      static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<BatteryReport>\n";
  xml += fmt::format("  <ReportInformation>\n    <LocalScanTime>{}T00:00:00</LocalScanTime>\n  </ReportInformation>\n",
                     day);
  xml += "  <Batteries>\n";
  std::uint64_t design_sum = 0, full_sum = 0;
  bool sums_known = true;
  for (const auto& row : data.static_data.rows) {
    const std::string id = text(row.instance_name).value_or("");
    const auto design = number(row.designed_capacity);
    const auto* f = find_row(data.full_charged_capacity, id);
    const auto* c = find_row(data.cycle_count, id);
    // 0 stands for unknown here, which is why the sums below require more than 0.
    const std::uint64_t full_mwh = f ? number(f->full_charged_capacity).value_or(0) : 0;
    const std::uint64_t cycle_count = c ? number(c->cycle_count).value_or(0) : 0;
    // Capacities known only as a charge (no voltage to make energy of it) are not mWh, which is
    // what the element names promise: such a battery is listed without them.
    const bool relative = (number(row.capabilities).value_or(0) & kCapRelativeUnits) != 0;
    xml += "    <Battery>\n";
    xml += fmt::format("      <Id>{}</Id>\n", escape(id));
    if (auto m = text(row.manufacture_name)) xml += fmt::format("      <Manufacturer>{}</Manufacturer>\n", escape(*m));
    if (auto d = text(row.device_name)) xml += fmt::format("      <Name>{}</Name>\n", escape(*d));
    if (auto ch = text(row.chemistry)) xml += fmt::format("      <Chemistry>{}</Chemistry>\n", escape(*ch));
    if (!relative) {
      xml += fmt::format("      <DesignCapacity>{}</DesignCapacity>\n", design.value_or(0));
      xml += fmt::format("      <FullChargeCapacity>{}</FullChargeCapacity>\n", full_mwh);
    }
    xml += fmt::format("      <CycleCount>{}</CycleCount>\n", cycle_count);
    xml += "    </Battery>\n";
    // One battery without usable figures drops the history entry for all, because a partial sum
    // would look like lost capacity: with packs of 50000 and 20000 mWh, leaving out the second
    // would show 50000 instead of 70000.
    if (!relative && design && *design > 0 && full_mwh > 0) {
      design_sum += *design;
      full_sum += full_mwh;
    } else {
      sums_known = false;
    }
  }
  xml += "  </Batteries>\n  <History>\n";
  if (sums_known) {
    xml += fmt::format(
        "    <HistoryEntry LocalStartDate=\"{0}T00:00:00\" LocalEndDate=\"{0}T23:59:59\" "
        "FullChargeCapacity=\"{1}\" DesignCapacity=\"{2}\" />\n",
        day, full_sum, design_sum);
  }
  xml += "  </History>\n</BatteryReport>\n";
  return xml;
}

}  // namespace plat::battery
