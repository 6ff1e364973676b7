// Timings of the battery app's two heavy paths: one full reading of a power-supply tree, and
// condensing a battery report that holds ten years of daily history.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/battery_readings.hpp"
#include "app/battery_report.hpp"
#include "platform/battery/sysfs_battery.hpp"

namespace kalvora {
// The benchmark never reaches the shell's services.
std::shared_ptr<AppServices> make_app_services() { return std::make_shared<AppServices>(); }
}  // namespace kalvora

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double mean_micros(int rounds, F&& f) {
  f();  // warm the caches once
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

std::string ten_year_report() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<BatteryReport><Batteries>";
  xml += "<Battery><Id>BAT0</Id><DesignCapacity>52400</DesignCapacity><FullChargeCapacity>48200</FullChargeCapacity>"
         "<CycleCount>900</CycleCount></Battery></Batteries><History>";
  for (int d = 0; d < 3653; ++d) {
    const std::chrono::year_month_day day{std::chrono::sys_days{std::chrono::year{2016} / 1 / 1} + std::chrono::days{d}};
    xml += fmt::format(
        "<HistoryEntry StartDate=\"{0:04}-{1:02}-{2:02}T00:00:00\" EndDate=\"{0:04}-{1:02}-{2:02}T23:59:59\" "
        "LocalStartDate=\"{0:04}-{1:02}-{2:02}T01:00:00\" LocalEndDate=\"{0:04}-{1:02}-{2:02}T00:59:59\" "
        "FullChargeCapacity=\"{3}\" DesignCapacity=\"52400\" CycleCount=\"{4}\" ActiveAcTime=\"PT5H\" "
        "ActiveDcTime=\"PT2H\" ActiveDcEnergy=\"20000\" ConnectedStandbyDcTime=\"PT0S\"/>\n",
        static_cast<int>(day.year()), static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
        52400 - d, d / 4);
  }
  xml += "</History></BatteryReport>\n";
  return xml;
}

}  // namespace

int main() {
  using namespace kalvora;
  plat::battery::SysfsBatterySource source(std::string(KV_BATTERY_FIXTURES) + "/two_packs");
  WmiSession session(source);
  std::size_t sink = 0;
  const double reading = mean_micros(2000, [&] {
    const PowerStatus power = read_power_status(source);
    auto packs = read_static_data(session);
    auto rows = read_status_rows(session);
    const BatterySnapshot s = build_snapshot(power, std::get<0>(packs), std::get<0>(rows), false, 1773000000);
    sink += snapshot_to_json(s).size();
  });

  const std::string xml = ten_year_report();
  const double condense = mean_micros(20, [&] {
    auto r = condense_report_text(decode_report_bytes(xml));
    sink += r.report ? r.report->points.size() : 0;
  });

  std::printf("full battery reading (two packs, fixture tree): %.1f us (aim < 200 us)\n", reading);
  std::printf("condense report, 10 years of daily history (%.1f MB): %.2f ms (aim < 20 ms)\n",
              static_cast<double>(xml.size()) / 1e6, condense / 1000.0);
  return sink == 0 ? 1 : 0;
}
