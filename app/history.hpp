// The daily readings history ("history.json"): one reading per local day, oldest first, at most
// 1200; its strict reader, the daily store step, and the synthetic history of sample mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/battery_snapshot.hpp"

namespace kalvora {

struct DayReading {
  std::string date;  // local calendar date, %Y-%m-%d
  std::uint64_t full_mwh = 0;
  std::uint64_t design_mwh = 0;
  std::optional<std::uint32_t> cycles;
  bool operator==(const DayReading&) const = default;
};

inline constexpr std::size_t kHistoryCap = 1200;

std::filesystem::path history_path(const std::filesystem::path& data_dir);

// Any failure (missing, unreadable, malformed, one bad element) gives none.
std::optional<std::vector<DayReading>> read_history(const std::filesystem::path& path);
// Parses the file's text (byte-order mark allowed); none on any failure.
std::optional<std::vector<DayReading>> parse_history(std::string_view bytes);

nlohmann::ordered_json reading_to_json(const DayReading& reading);
// The file's form: a pretty array of readings.
std::string history_to_text(const std::vector<DayReading>& readings);

std::string format_date(std::chrono::year_month_day date);

enum class StoreOutcome {
  Unchanged,  // same as the last stored reading, or as the file's reading of the day
  Written,
  NotWritten,  // the file could not be read or kept aside, or the write failed; try again later
};

// The daily step: compares with last_stored, reads the file, puts the day's reading in date order
// (replacing that date's reading), keeps the newest 1200 and writes the file. A file that cannot
// be used (damaged, over the size limit, not a regular file) is first kept aside as
// history.corrupt-<now>.json and one line goes to log; a passing read error leaves it alone and
// says so in one line (the caller may see it on every try).
// last_stored changes only when the file holds the reading.
StoreOutcome store_daily_reading(const std::filesystem::path& path, const DayReading& reading,
                                 std::uint64_t now_unix_secs, std::optional<DayReading>& last_stored,
                                 const std::function<void(const std::string&)>& log = {});

// The reading of the day from a snapshot, when it may be stored (real battery, capacities known
// and not in relative units).
std::optional<DayReading> daily_reading_of(const BatterySnapshot& snapshot, std::chrono::year_month_day today);

// 301 made-up readings ending today, from the snapshot; empty without design and full capacity.
std::vector<DayReading> sample_history(std::chrono::year_month_day today,
                                       const std::optional<BatterySnapshot>& snapshot);

}  // namespace kalvora
