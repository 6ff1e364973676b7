/*
 * Keeps the battery's daily capacity readings in a JSON array file and makes up a similar series
 * for sample mode. A snapshot becomes a reading, and the store step reads the file, merges that
 * reading in, trims the list and writes it back whole. Parsing is all or nothing, so a file with
 * one bad element counts as damaged instead of being partly loaded and then overwritten. The
 * caller's last_stored is the only memory between calls and lets a repeated reading return without
 * touching the file.
 */
#include "app/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/json_fields.hpp"
#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"
#include "shell/storage/load_with_backup.hpp"

namespace kalvora {

using plat::json_optional;
using plat::json_record;
using plat::json_u32;
using plat::json_u64;

namespace {

std::optional<DayReading> reading_from_json(const nlohmann::json& e) {
  const auto fields = json_record<4>(e, {"date", "fullMwh", "designMwh", "cycles"});
  if (!fields) return std::nullopt;
  const auto [date, full, design, cycles] = *fields;
  // Cycles is left out of this check because a battery may not report it; json_optional deals with
  // it below.
  if (!date || !full || !design || !date->is_string()) return std::nullopt;
  DayReading r;
  r.date = date->get<std::string>();
  auto f = json_u64(*full);
  auto d = json_u64(*design);
  if (!f || !d) return std::nullopt;
  r.full_mwh = *f;
  r.design_mwh = *d;
  if (!json_optional(cycles, json_u32, r.cycles)) return std::nullopt;
  return r;
}

}  // namespace

std::filesystem::path history_path(const std::filesystem::path& data_dir) { return data_dir / "history.json"; }

std::optional<std::vector<DayReading>> parse_history(std::string_view bytes) {
  auto doc = plat::parse_json_strict(tolvik::strip_bom(bytes));
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<DayReading> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    auto r = reading_from_json(e);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::vector<DayReading>> read_history(const std::filesystem::path& path) {
  const tolvik::FileBytes f = tolvik::read_file_bytes(path);
  if (f.status != tolvik::ReadStatus::Loaded) return std::nullopt;
  return parse_history(f.bytes);
}

nlohmann::ordered_json reading_to_json(const DayReading& r) {
  nlohmann::ordered_json j;
  j["date"] = r.date;
  j["fullMwh"] = r.full_mwh;
  j["designMwh"] = r.design_mwh;
  j["cycles"] = r.cycles ? nlohmann::ordered_json(*r.cycles) : nullptr;
  return j;
}

std::string history_to_text(const std::vector<DayReading>& readings) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : readings) arr.push_back(reading_to_json(r));
  return tolvik::pretty_json(arr);
}

std::string format_date(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

namespace {

// Puts the day's reading in date order: the end of the list in the common case, its own date's
// place when the clock has gone back (time sync after a dual boot, a trip across time zones).
// False when the list already holds exactly this reading.
bool place_reading(std::vector<DayReading>& list, const DayReading& reading) {
  // Dates compare as text, which matches calendar order because format_date pads with zeros:
  // "2024-09-30" sorts before "2024-10-01".
  if (list.empty() || list.back().date < reading.date) {
    list.push_back(reading);
    return true;
  }
  // Searched from the back, since a date already in the list is usually a recent one.
  auto same = std::find_if(list.rbegin(), list.rend(), [&](const DayReading& r) { return r.date == reading.date; });
  if (same != list.rend()) {
    if (*same == reading) return false;
    *same = reading;
    return true;
  }
  // Finds the first later date, so with 03-01 and 03-05 in the list, 03-03 goes in just before
  // 03-05.
  auto at = std::upper_bound(list.begin(), list.end(), reading.date,
                             [](const std::string& d, const DayReading& r) { return d < r.date; });
  list.insert(at, reading);
  return true;
}

}  // namespace

StoreOutcome store_daily_reading(const std::filesystem::path& path, const DayReading& reading,
                                 std::uint64_t now_unix_secs, std::optional<DayReading>& last_stored,
                                 const std::function<void(const std::string&)>& log) {
  if (last_stored && *last_stored == reading) return StoreOutcome::Unchanged;

  std::vector<DayReading> list;
  const tolvik::FileBytes f = tolvik::read_file_bytes(path);
  if (f.status == tolvik::ReadStatus::Unreadable && !f.unusable) {
    // Locked or unreadable for now: writing would replace readings we could not see.
    if (log) log(fmt::format("battery: history: {} cannot be read now ({}); left as it is", path.string(), f.error));
    return StoreOutcome::NotWritten;
  }
  // Any status other than the two tested here leaves damage unset and the list empty, so the
  // history starts with this one reading.
  std::optional<std::string> damage;
  if (f.status == tolvik::ReadStatus::Unreadable) {
    damage = f.error;  // too large, a folder, a FIFO, a device: it will never read
  } else if (f.status == tolvik::ReadStatus::Loaded) {
    if (auto parsed = parse_history(f.bytes)) list = std::move(*parsed);
    else damage = "not a list of readings";
  }
  if (damage) {
    // Kept aside so the readings in it are not lost, then a new history starts.
    const auto kept = tolvik::move_aside(path, now_unix_secs);
    if (log) {
      const std::string where = path.string();
      log(kept ? fmt::format("battery: history: {} ({}), kept as {}", where, *damage, kept->filename().string())
               : fmt::format("battery: history: {} ({}) cannot be kept aside: {}", where, *damage, kept.error()));
    }
    // Going on would write over the damaged file while no copy of it exists.
    if (!kept) return StoreOutcome::NotWritten;
  }

  if (!place_reading(list, reading)) {
    // The file already holds this reading, so remembering it spares the next call the read.
    last_stored = reading;
    return StoreOutcome::Unchanged;
  }
  // Drops from the front, where the oldest dates are: 1201 readings lose one.
  if (list.size() > kHistoryCap) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kHistoryCap));

  // A true result means the write failed; last_stored then keeps its old value, so the next call
  // tries again.
  if (tolvik::write_file_atomic(path, history_to_text(list))) return StoreOutcome::NotWritten;
  last_stored = reading;
  return StoreOutcome::Written;
}

std::optional<DayReading> daily_reading_of(const BatterySnapshot& s, std::chrono::year_month_day today) {
  // Relative units are not mWh and sample values are not real, so either would spoil the stored
  // series; a missing cycle count is accepted.
  if (s.sample || !s.has_battery || !s.design_mwh || !s.full_mwh || s.relative_units) return std::nullopt;
  return DayReading{format_date(today), *s.full_mwh, *s.design_mwh, s.cycles};
}

std::vector<DayReading> sample_history(std::chrono::year_month_day today,
                                       const std::optional<BatterySnapshot>& snapshot) {
  std::vector<DayReading> out;
  if (!snapshot || !snapshot->design_mwh || !snapshot->full_mwh) return out;
  const std::uint64_t D = *snapshot->design_mwh;
  const double F = static_cast<double>(*snapshot->full_mwh);
  const double C = snapshot->cycles ? static_cast<double>(*snapshot->cycles) : 150.0;
  constexpr int N = 300;
  // The made-up series starts at 98.5 % of design capacity and moves in a straight line to the
  // snapshot's full capacity.
  const double S = 0.985 * static_cast<double>(D);
  const std::chrono::sys_days base{today};
  out.reserve(N + 1);
  for (int i = 0; i <= N; ++i) {
    const double t = static_cast<double>(i) / N;
    DayReading r;
    // Going through sys_days lets the subtraction cross month and year ends; i = 0 is 300 days ago
    // and i = 300 is today.
    r.date = format_date(std::chrono::year_month_day{base - std::chrono::days{N - i}});
    // The last term adds a repeating ripple of 0 to 240 mWh. With design 52400 and full 48200, i =
    // 0 gives 51614, i = 1 gives 51842 and i = 300 gives 48240.
    const double full = ((F - S) * t + S) + 40.0 * ((13 * i) % 7);
    r.full_mwh = full <= 0 ? 0 : static_cast<std::uint64_t>(full);
    r.design_mwh = D;
    // Cycles grow from 60 % to 100 % of the snapshot's count: 187 starts at 112 and ends at 187.
    // The clamp keeps the cast below within 32 bits, as converting a larger double is undefined.
    const double cyc = std::clamp((0.6 + 0.4 * t) * C, 0.0, 4294967295.0);
    r.cycles = static_cast<std::uint32_t>(cyc);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kalvora
