// The battery report: the system's own capacity history, made by the report program beside our
// executable, read from its XML and condensed into the battery totals and at most 24 monthly
// points; stored as "report.json" (or "report-sample.json" for the sample battery).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_services.hpp"
#include "app/battery_snapshot.hpp"
#include "app/sample_mode.hpp"

namespace kalvora {

struct ReportPoint {
  std::string date;  // YYYY-MM-01
  std::uint64_t full_mwh = 0;
  std::uint64_t design_mwh = 0;
  bool operator==(const ReportPoint&) const = default;
};

struct Report {
  std::uint64_t created_at = 0;
  std::uint32_t batteries = 0;
  std::optional<std::uint64_t> design_mwh;
  std::optional<std::uint64_t> full_mwh;
  std::optional<std::uint32_t> cycles;
  std::vector<ReportPoint> points;
  bool operator==(const Report&) const = default;
};

inline constexpr std::size_t kMaxReportPoints = 24;

std::string report_to_json(const Report& report);  // compact
std::string report_to_pretty(const Report& report);
std::optional<std::string> write_report_json(const std::filesystem::path& path, const Report& report);
std::optional<Report> read_report_json(const std::filesystem::path& path);
std::optional<Report> parse_report_json(std::string_view bytes);

// The report file's bytes as UTF-8: UTF-16 by its byte-order mark, else UTF-8; invalid
// sequences become U+FFFD.
std::string decode_report_bytes(std::string_view bytes);

std::optional<std::uint64_t> parse_capacity(std::string_view text);

// Why a report text gave no report: the translation key of the failure.
struct CondenseResult {
  std::optional<Report> report;  // created_at left 0
  std::string error_key;
};
// Decoded text -> totals and monthly points. A document type declaration is refused; nothing is
// ever fetched.
CondenseResult condense_report_text(std::string text);

struct ReportEnv {
  Clock clock;
  Translator text;
  std::filesystem::path program;  // absolute path of the report program
  SpawnChild spawn;
  ReportTiming timing;
};

struct ReportOutcome {
  std::optional<Report> report;
  std::string error;  // translated, when there is no report
};

// Blocking; runs the report program (or makes the sample report) and stores the result.
ReportOutcome build_battery_report(const std::optional<BatterySnapshot>& snapshot,
                                   const std::filesystem::path& data_dir, SampleMode mode, const ReportEnv& env);

Report make_sample_report(const BatterySnapshot& snapshot, std::chrono::year_month_day today, std::uint64_t now);

}  // namespace kalvora
