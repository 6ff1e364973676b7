#include "platform/battery/report_xml.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace plat::battery {
namespace {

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

std::optional<std::uint64_t> number(const WmiRow& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  if (auto u = std::get_if<std::uint64_t>(&it->second)) return *u;
  if (auto i = std::get_if<std::int64_t>(&it->second); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::string> text(const WmiRow& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

const WmiRow* find_row(const std::vector<WmiRow>& rows, const std::string& instance) {
  for (const auto& r : rows) {
    if (text(r, "InstanceName").value_or("") == instance) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> battery_report_xml(BatterySource& source, std::chrono::year_month_day today) {
  const WmiQueryResult stat = source.query("BatteryStaticData");
  if (stat.error || stat.rows.empty()) return std::nullopt;
  const WmiQueryResult full = source.query("BatteryFullChargedCapacity");
  const WmiQueryResult cycles = source.query("BatteryCycleCount");

  const std::string day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()),
                                      static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<BatteryReport>\n";
  xml += fmt::format("  <ReportInformation>\n    <LocalScanTime>{}T00:00:00</LocalScanTime>\n  </ReportInformation>\n", day);
  xml += "  <Batteries>\n";
  std::uint64_t design_sum = 0, full_sum = 0;
  bool sums_known = true;
  for (const auto& row : stat.rows) {
    const std::string id = text(row, "InstanceName").value_or("");
    const auto design = number(row, "DesignedCapacity");
    const WmiRow* f = full.error ? nullptr : find_row(full.rows, id);
    const WmiRow* c = cycles.error ? nullptr : find_row(cycles.rows, id);
    const std::uint64_t full_mwh = f ? number(*f, "FullChargedCapacity").value_or(0) : 0;
    const std::uint64_t cycle_count = c ? number(*c, "CycleCount").value_or(0) : 0;
    xml += "    <Battery>\n";
    xml += fmt::format("      <Id>{}</Id>\n", escape(id));
    if (auto m = text(row, "ManufactureName")) xml += fmt::format("      <Manufacturer>{}</Manufacturer>\n", escape(*m));
    if (auto d = text(row, "DeviceName")) xml += fmt::format("      <Name>{}</Name>\n", escape(*d));
    if (auto ch = text(row, "Chemistry")) xml += fmt::format("      <Chemistry>{}</Chemistry>\n", escape(*ch));
    xml += fmt::format("      <DesignCapacity>{}</DesignCapacity>\n", design.value_or(0));
    xml += fmt::format("      <FullChargeCapacity>{}</FullChargeCapacity>\n", full_mwh);
    xml += fmt::format("      <CycleCount>{}</CycleCount>\n", cycle_count);
    xml += "    </Battery>\n";
    if (design && *design > 0 && full_mwh > 0) {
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
