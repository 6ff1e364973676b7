// The battery app's heavy paths, each against an anchor run beside it in this process: one full
// reading of a power-supply tree against a plain C read of the same files, condensing a battery
// report of ten years of daily history against libxml2's streaming parse of the same text, and
// the strict JSON read of a 16 MiB document against nlohmann's plain parse of it. Rounds
// alternate between the two sides; the figure printed is the median of the per-round ratios.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/battery_readings.hpp"
#include "app/battery_report.hpp"
#include "platform/battery/sysfs_battery.hpp"
#include "platform/strict_json.hpp"

namespace kalvora {
// The benchmark never reaches the shell's services.
std::shared_ptr<AppServices> make_app_services() { return std::make_shared<AppServices>(); }
}  // namespace kalvora

namespace {

using Clock = std::chrono::steady_clock;
using Files = std::vector<std::pair<std::string, std::vector<std::string>>>;

template <typename F>
double micros(int iterations, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / iterations;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Comparison {
  double ours_us = 0, anchor_us = 0, ratio = 0;
};

// Interleaved rounds of both sides after one warm-up call of each.
template <typename Ours, typename Anchor>
Comparison compare(int rounds, int iterations, Ours&& ours, Anchor&& anchor) {
  ours();
  anchor();
  std::vector<double> ratios, ours_t, anchor_t;
  for (int r = 0; r < rounds; ++r) {
    const double a = micros(iterations, anchor);
    const double o = micros(iterations, ours);
    ratios.push_back(o / a);
    ours_t.push_back(o);
    anchor_t.push_back(a);
  }
  return {median(ours_t), median(anchor_t), median(ratios)};
}

// The anchor of a reading: list the folder, then open, read and parse each file the reading
// looked at, through the same folder handles, in plain C.
long c_read(const char* root, const Files& files) {
  long sum = 0;
  DIR* dir = opendir(root);
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) sum += e->d_name[0];
  const int root_fd = dirfd(dir);
  char buf[256];
  for (const auto& [supply, names] : files) {
    const int d = openat(root_fd, supply.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) continue;
    for (const auto& name : names) {
      const int fd = openat(d, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      sum += strtol(buf, nullptr, 10) + buf[0];
    }
    close(d);
  }
  closedir(dir);
  return sum;
}

std::string ten_year_report() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<BatteryReport><Batteries>";
  xml +=
      "<Battery><Id>BAT0</Id><DesignCapacity>52400</DesignCapacity><FullChargeCapacity>48200</FullChargeCapacity>"
      "<CycleCount>900</CycleCount></Battery></Batteries><History>";
  for (int d = 0; d < 3653; ++d) {
    const std::chrono::year_month_day day{std::chrono::sys_days{std::chrono::year{2016} / 1 / 1} +
                                          std::chrono::days{d}};
    xml += fmt::format(
        "<HistoryEntry StartDate=\"{0:04}-{1:02}-{2:02}T00:00:00\" EndDate=\"{0:04}-{1:02}-{2:02}T23:59:59\" "
        "LocalStartDate=\"{0:04}-{1:02}-{2:02}T01:00:00\" LocalEndDate=\"{0:04}-{1:02}-{2:02}T00:59:59\" "
        "FullChargeCapacity=\"{3}\" DesignCapacity=\"52400\" CycleCount=\"{4}\" ActiveAcTime=\"PT5H\" "
        "ActiveDcTime=\"PT2H\" ActiveDcEnergy=\"20000\" ConnectedStandbyDcTime=\"PT0S\"/>\n",
        static_cast<int>(day.year()), static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), 52400 - d,
        d / 4);
  }
  xml += "</History></BatteryReport>\n";
  return xml;
}

// libxml2's streaming parse of the same text with the same options, visiting every node.
int stream_parse(const std::string& xml) {
  xmlTextReaderPtr r =
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  int nodes = 0;
  while (xmlTextReaderRead(r) == 1) ++nodes;
  xmlFreeTextReader(r);
  return nodes;
}

// A history-like array of objects just under 16 MiB.
std::string big_json() {
  std::string text = "[";
  for (int i = 0; text.size() < (16u << 20) - 200; ++i) {
    text += fmt::format(
        "{}{{\"date\":\"d{}\",\"fullMwh\":{},\"designMwh\":52400,\"cycles\":{},\"note\":[1,2.5,null,true]}}",
        i ? "," : "", i, 48000 + i % 1000, i % 1500);
  }
  return text + "]";
}

void print(const char* what, const Comparison& c, const char* anchor, double aim) {
  std::printf("%s: %.2fx %s (%.1f us against %.1f us; aim <= %.1fx)\n", what, c.ratio, anchor, c.ours_us, c.anchor_us,
              aim);
}

}  // namespace

int main() {
  using namespace kalvora;
  const std::string root = std::string(KV_BATTERY_FIXTURES) + "/two_packs";
  plat::battery::SysfsBatterySource source(root);
  WmiSession session(source);
  std::size_t sink = 0;
  auto reading = [&] {
    const PowerStatus power = read_power_status(source);
    auto packs = read_static_data(session);
    auto rows = read_status_rows(session);
    const BatterySnapshot s = build_snapshot(power, std::get<0>(packs), std::get<0>(rows), false, 1773000000);
    sink += snapshot_to_json(s).size();
  };
  reading();
  const Files files = source.files_read();
  std::size_t opened = 0;
  for (const auto& f : files) opened += f.second.size();
  const Comparison read_cmp =
      compare(15, 400, reading, [&] { sink += static_cast<std::size_t>(c_read(root.c_str(), files)); });

  const std::string xml = ten_year_report();
  const Comparison condense_cmp = compare(
      9, 4,
      [&] {
        auto r = condense_report_text(decode_report_bytes(xml));
        sink += r.report ? r.report->points.size() : 0;
      },
      [&] { sink += static_cast<std::size_t>(stream_parse(xml)); });

  const std::string json = big_json();
  const Comparison json_cmp = compare(
      5, 1, [&] { sink += plat::parse_json_strict(json)->size(); },
      [&] { sink += nlohmann::json::parse(json).size(); });

  std::printf("one full reading, two packs and a mouse (%zu files in %zu folders):\n  ", opened, files.size());
  print("reading", read_cmp, "a C read of the same files", 1.3);
  std::printf("ten years of daily history (%.1f MB):\n  ", static_cast<double>(xml.size()) / 1e6);
  print("condense", condense_cmp, "libxml2's streaming parse", 1.2);
  std::printf("%.1f MiB JSON array of objects:\n  ", static_cast<double>(json.size()) / (1 << 20));
  print("strict read", json_cmp, "nlohmann's plain parse", 1.2);
  return sink == 0 ? 1 : 0;
}
