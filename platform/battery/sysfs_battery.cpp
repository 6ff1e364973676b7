/*
 * Turns the power-supply folders under root_ into battery and power records. A reading starts in
 * begin_reading, which lists the root and keeps one open descriptor per supply; attr then reads
 * attribute files on demand and caches them until the reading ends. power_status starts a new
 * reading on each call, while static_data and status answer from the current one, so call
 * power_status first when fresh values are needed. Capacities and rates of charge-based batteries
 * share one voltage per battery, held in voltage_for_run_ across readings. Nothing here locks, so
 * calls on one source must not overlap.
 */
#include "platform/battery/sysfs_battery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/battery/outside_power.hpp"
#include "platform/text.hpp"

namespace plat::battery {
namespace {

// Indexed by SupplyAttr, so the order must be that of the enum. The static_assert below compares
// only the counts; two swapped names would pass it and make attr read the wrong file.
constexpr const char* kAttrNames[] = {
    "type",
    "present",
    "scope",
    "online",
    "status",
    "capacity",
    "energy_full_design",
    "energy_full",
    "energy_now",
    "charge_full_design",
    "charge_full",
    "charge_now",
    "power_now",
    "current_now",
    "voltage_now",
    "voltage_min_design",
    "voltage_max_design",
    "cycle_count",
    "time_to_empty_now",
    "technology",
    "manufacturer",
    "model_name",
};
static_assert(std::size(kAttrNames) == static_cast<std::size_t>(SupplyAttr::kCount));

// Reads a small attribute file relative to an open folder; nullopt when it is missing or
// unreadable (some drivers refuse reads of attributes they list).
std::optional<std::string> read_attr(int dir_fd, const char* name) {
  // O_NONBLOCK keeps the open from waiting on a special file, and O_NOFOLLOW refuses an attribute
  // that is itself a link.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[256];
  std::string out;
  // The size limit ends the loop even on a file that never ends: 16 full reads make 4096 bytes,
  // which is not yet over it, and the 17th stops at 4352.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Attributes come whole in one read; a short read is the end.
    if (static_cast<std::size_t>(n) < sizeof buf || out.size() > 4096) break;
  }
  ::close(fd);
  return std::string(plat::trim_space(out));
}

std::optional<std::int64_t> to_int(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return plat::parse_signed_decimal(*text);
}

// Negating the smallest int64 would overflow, so 1 is added before the sign changes and again
// after it: -5 becomes 4, then 5.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// µA × µV (or µAh × µV) → mW (mWh), ÷ 10^9 rounded down; saturates instead of wrapping.
std::uint64_t micro_product_to_milli(std::uint64_t micro_a, std::uint64_t micro_v) {
  // 128 bits hold the product of any two 64-bit values. For example, 5000000 µAh at 11100000 µV
  // gives 55500 mWh.
  const unsigned __int128 p = static_cast<unsigned __int128>(micro_a) * micro_v / 1000000000u;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}

// Shortens the kernel's technology names to four-letter codes. A name without a code here passes
// through as the driver wrote it; an empty one or "Unknown" counts as not given.
std::optional<std::string> chemistry_code(const std::optional<std::string>& technology) {
  if (!technology || technology->empty() || *technology == "Unknown") return std::nullopt;
  if (*technology == "Li-ion") return "LION";
  if (*technology == "Li-poly") return "LIPO";
  if (*technology == "NiMH") return "NIMH";
  if (*technology == "NiCd") return "NICD";
  return technology;
}

WmiValue text_value(const std::optional<std::string>& s) { return s ? WmiValue(*s) : WmiValue(); }
WmiValue number_value(const std::optional<std::uint64_t>& n) { return n ? WmiValue(*n) : WmiValue(); }

}  // namespace

SysfsBatterySource::SysfsBatterySource(std::filesystem::path root) : root_(std::move(root)) {}

SysfsBatterySource::~SysfsBatterySource() { end_reading(); }

// Supply does not close its own descriptor, so this has to run before supplies_ is emptied or
// destroyed. Pointers from batteries() and references from attr end here. voltage_for_run_ stays,
// so that the next reading converts with the same voltages.
void SysfsBatterySource::end_reading() {
  for (auto& s : supplies_) {
    if (s.fd >= 0) ::close(s.fd);
  }
  supplies_.clear();
  have_reading_ = false;
}

// The reading counts as started even when the folder cannot be opened. static_data and status then
// report the stored error_ without trying again, until power_status begins another reading.
void SysfsBatterySource::begin_reading() {
  end_reading();
  have_reading_ = true;
  error_ = 0;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) {
    // 0 in error_ means that the folder was listed, so a failure must store something else.
    error_ = errno == 0 ? EIO : errno;
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] == '.') continue;
    names.emplace_back(ent->d_name);
  }
  // readdir promises no order. Sorting keeps the batteries in the same order from one reading to
  // the next, which matters where power_status takes the first one with a percentage.
  std::sort(names.begin(), names.end());
  // This descriptor belongs to dir and is closed with it, so it gets no close of its own.
  const int root_fd = ::dirfd(dir);
  for (auto& name : names) {
    // Entries are links into the device tree; follow them to their folder.
    const int fd = ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An entry that is not a folder, or is gone by now, is left out and does not fail the reading.
    if (fd < 0) continue;
    supplies_.push_back(Supply{std::move(name), fd, {}, 0});
  }
  ::closedir(dir);
}

void SysfsBatterySource::ensure_reading() {
  if (!have_reading_) begin_reading();
}

// The mask bit is set before the read, so a missing file is remembered too and not tried again in
// this reading. The mask has 32 bits for the 22 attributes; an enum of more than 32 would need a
// wider one.
const std::optional<std::string>& SysfsBatterySource::attr(Supply& s, SupplyAttr a) {
  const auto i = static_cast<std::size_t>(a);
  if (!(s.read_mask & (1u << i))) {
    s.read_mask |= 1u << i;
    s.values[i] = read_attr(s.fd, kAttrNames[i]);
  }
  return s.values[i];
}

std::optional<std::int64_t> SysfsBatterySource::number(Supply& s, SupplyAttr a) { return to_int(attr(s, a)); }

// A driver without a present or scope file gets the benefit of the doubt: only an explicit "0" or
// "Device" rules a battery out.
bool SysfsBatterySource::is_system_battery(Supply& s) {
  if (attr(s, SupplyAttr::kType).value_or("") != "Battery") return false;
  const auto& present = attr(s, SupplyAttr::kPresent);
  const auto& scope = attr(s, SupplyAttr::kScope);
  // Peripheral batteries (mice, headsets) report scope Device and are not the system's.
  return (!present || *present != "0") && (!scope || *scope != "Device");
}

// The pointers lead into supplies_ and are valid until the next begin_reading or end_reading.
std::vector<SysfsBatterySource::Supply*> SysfsBatterySource::batteries() {
  std::vector<Supply*> out;
  for (auto& s : supplies_) {
    if (is_system_battery(s)) out.push_back(&s);
  }
  return out;
}

// The choice is stored under the folder name because the Supply objects are rebuilt with each
// reading. When no voltage above 0 is found nothing is stored, so a later call can still find one.
std::optional<std::uint64_t> SysfsBatterySource::run_voltage(Supply& s) {
  if (auto it = voltage_for_run_.find(s.name); it != voltage_for_run_.end()) return it->second;
  // The design voltage when the driver has one; else the first voltage seen, kept for the run,
  // so a day's capacities do not follow the momentary voltage.
  for (SupplyAttr a : {SupplyAttr::kVoltageMinDesign, SupplyAttr::kVoltageMaxDesign, SupplyAttr::kVoltageNow}) {
    if (auto v = non_negative(number(s, a)); v && *v > 0) {
      voltage_for_run_.emplace(s.name, *v);
      return *v;
    }
  }
  return std::nullopt;
}

// An energy file wins and is only scaled. A charge needs run_voltage: 4000000 µAh at 11400000 µV
// gives 45600 mWh, but without a voltage the result is 4000 mAh and relative becomes true. The
// flag is set here but never cleared, so callers start it at false and can pass it through several
// calls to learn whether one of them fell back to mAh.
std::optional<std::uint64_t> SysfsBatterySource::capacity(Supply& s, SupplyAttr energy, SupplyAttr charge,
                                                          bool& relative) {
  if (auto e = non_negative(number(s, energy))) return *e / 1000;
  auto c = non_negative(number(s, charge));
  if (!c) return std::nullopt;
  if (auto v = run_voltage(s)) return micro_product_to_milli(*c, *v);
  relative = true;
  return *c / 1000;
}

// Gives the size of the flow without its direction, since drivers differ in the sign they report;
// callers take the direction from the battery's status. Sets relative when the result is in mA.
std::optional<std::uint64_t> SysfsBatterySource::rate(Supply& s, bool& relative) {
  const bool charge_based = !attr(s, SupplyAttr::kEnergyNow) && !attr(s, SupplyAttr::kEnergyFull) &&
                            (attr(s, SupplyAttr::kChargeNow) || attr(s, SupplyAttr::kChargeFull));
  if (charge_based) {
    // The current through the voltage that made the capacities: rate and charge in one unit,
    // so time left is charge over current whatever voltage is known.
    if (auto c = number(s, SupplyAttr::kCurrentNow)) {
      if (auto v = run_voltage(s)) return micro_product_to_milli(magnitude(*c), *v);
      relative = true;
      return magnitude(*c) / 1000;
    }
    // Power is in real watts and fits the capacities only when a voltage has turned those into
    // mWh. Without one, no rate is better than one in another unit.
    if (auto p = number(s, SupplyAttr::kPowerNow); p && run_voltage(s)) return magnitude(*p) / 1000;
    return std::nullopt;
  }
  if (auto p = number(s, SupplyAttr::kPowerNow)) return magnitude(*p) / 1000;
  if (auto c = number(s, SupplyAttr::kCurrentNow)) {
    // Capacities in energy need no fixed voltage, so the momentary one gives the actual power:
    // 1500000 µA at 12000000 µV is 18000 mW.
    if (auto v = non_negative(number(s, SupplyAttr::kVoltageNow))) return micro_product_to_milli(magnitude(*c), *v);
  }
  return std::nullopt;
}

std::optional<bool> SysfsBatterySource::outside_power() {
  std::vector<SupplyLine> lines;
  lines.reserve(supplies_.size());
  for (auto& s : supplies_) {
    SupplyLine l;
    l.type = attr(s, SupplyAttr::kType).value_or("");
    if (l.type == "Battery") {
      // A headset or mouse that charges or discharges says nothing about how the machine is fed.
      if (!is_system_battery(s)) continue;
      l.status = attr(s, SupplyAttr::kStatus).value_or("");
    } else if (auto online = number(s, SupplyAttr::kOnline)) {
      // Compared with 0 rather than 1 because the kernel also uses 2 for a supply that is online
      // with a programmable voltage.
      l.online = *online != 0;
    }
    lines.push_back(std::move(l));
  }
  return on_outside_power(lines);
}

// Starts a new reading and sums up all system batteries in one record. What the attributes cannot
// tell keeps the value that RawPowerStatus starts with; ok is set only once the folder has been
// listed.
RawPowerStatus SysfsBatterySource::power_status() {
  begin_reading();
  RawPowerStatus ps;
  if (error_ != 0) return ps;
  ps.ok = true;

  const std::optional<bool> online = outside_power();
  if (online) ps.ac_line_status = *online ? 1 : 0;

  std::vector<Battery> bats;
  for (Supply* s : batteries()) {
    Battery b;
    b.supply = s;
    b.full = capacity(*s, SupplyAttr::kEnergyFull, SupplyAttr::kChargeFull, b.relative);
    b.now = capacity(*s, SupplyAttr::kEnergyNow, SupplyAttr::kChargeNow, b.relative);
    bats.push_back(b);
  }
  if (bats.empty()) {
    ps.battery_flag = 128;
    return ps;
  }
  // Returns a reference, so a missing status needs a string that outlives the call; the static
  // empty one serves for that.
  auto status_of = [&](const Battery& b) -> const std::string& {
    static const std::string kNone;
    const auto& s = attr(*b.supply, SupplyAttr::kStatus);
    return s ? *s : kNone;
  };
  // mWh and mAh cannot be added. When the batteries differ in unit, both the summed percentage and
  // the computed time left are skipped.
  const bool same_units =
      std::all_of(bats.begin(), bats.end(), [&](const Battery& b) { return b.relative == bats[0].relative; });

  std::optional<std::uint8_t> percent;
  auto capacity_pct = [&](Battery& b) { return number(*b.supply, SupplyAttr::kCapacity); };
  // A single battery's own percentage is preferred. Several are weighed by size: 40000 of 50000
  // mWh and 5000 of 20000 mWh make 45000 of 70000, so 64 percent, where the plain mean of 80 and
  // 25 would be 52.5.
  if (bats.size() == 1 && capacity_pct(bats[0])) {
    percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*capacity_pct(bats[0]), 0, 100));
  } else {
    std::uint64_t now = 0, full = 0;
    bool all = same_units;
    for (const auto& b : bats) {
      if (!b.now || !b.full) all = false;
      if (!all) break;
      now += *b.now;
      full += *b.full;
    }
    if (all && full > 0) {
      const double pct = std::round(static_cast<double>(now) * 100.0 / static_cast<double>(full));
      // The charge can read higher than the full capacity, hence the upper limit before the
      // narrowing cast.
      percent = static_cast<std::uint8_t>(std::min(pct, 100.0));
    } else {
      // Without usable sums, the first battery in name order that reports a percentage stands for
      // all of them.
      for (auto& b : bats) {
        if (auto c = capacity_pct(b)) {
          percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*c, 0, 100));
          break;
        }
      }
    }
  }

  // A battery charging from another one while on battery is not what the charging flag means.
  const bool charging = online != false && std::any_of(bats.begin(), bats.end(),
                                                       [&](const Battery& b) { return status_of(b) == "Charging"; });
  if (percent || charging) {
    std::uint8_t flag = 0;
    if (percent) {
      // 67 and up sets 1, 32 and below sets 2, and 4 and below adds 4; from 33 to 66 none is set.
      // A battery at 3 percent that charges ends with 2 + 4 + 8 = 14.
      if (*percent > 66) flag |= 1;
      if (*percent < 33) flag |= 2;
      if (*percent < 5) flag |= 4;
      ps.life_percent = *percent;
    }
    if (charging) flag |= 8;
    ps.battery_flag = flag;
  }

  const bool discharging =
      std::any_of(bats.begin(), bats.end(), [&](const Battery& b) { return status_of(b) == "Discharging"; });
  if (discharging) {
    // The driver's own estimate covers one battery only, so with several the time is computed from
    // the sums below.
    const auto tte = bats.size() == 1 ? number(*bats[0].supply, SupplyAttr::kTimeToEmptyNow) : std::nullopt;
    if (tte && *tte > 0) {
      // The limit is one below the largest 32-bit value, which Windows uses for an unknown time.
      ps.life_time = static_cast<std::uint32_t>(std::min<std::int64_t>(*tte, 0xFFFFFFFE));
    } else if (same_units) {
      std::uint64_t now = 0, drain = 0;
      for (auto& b : bats) {
        // The charge of every battery counts, but only the discharging ones add to the drain,
        // since an idle pack can take over later. 30000 and 20000 mWh at 10000 mW give 5 hours, so
        // 18000 seconds.
        if (b.now) now += *b.now;
        if (status_of(b) != "Discharging") continue;
        bool relative = b.relative;
        // rate may switch the local flag to mA; a rate whose unit differs from that of the
        // capacities is left out of the sum.
        if (auto r = rate(*b.supply, relative); r && relative == b.relative) drain += *r;
      }
      if (drain > 0 && now > 0) {
        const double secs = static_cast<double>(now) / static_cast<double>(drain) * 3600.0;
        ps.life_time = static_cast<std::uint32_t>(std::min(secs, 4294967294.0));
      }
    }
  }
  return ps;
}

// Lists what was asked for, not what was found: attr marks a file before reading it, so missing
// files are named too.
std::vector<std::pair<std::string, std::vector<std::string>>> SysfsBatterySource::files_read() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& s : supplies_) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kAttrNames); ++i) {
      if (s.read_mask & (1u << i)) names.emplace_back(kAttrNames[i]);
    }
    out.emplace_back(s.name, std::move(names));
  }
  return out;
}

// Fills three tables with one row per battery in each, tied together by the folder name as
// instance name. If the root could not be listed, all three carry the same error.
StaticData SysfsBatterySource::static_data() {
  ensure_reading();
  StaticData d;
  if (error_ != 0) {
    const WmiError e{kWbemFailed, "cannot read " + root_.string() + ": " + std::strerror(error_)};
    d.static_data.error = e;
    d.full_charged_capacity.error = e;
    d.cycle_count.error = e;
    return d;
  }
  for (Supply* s : batteries()) {
    // Shared by both capacities, so one of them in mAh is enough to mark the battery as having
    // relative units.
    bool relative = false;
    const auto design = capacity(*s, SupplyAttr::kEnergyFullDesign, SupplyAttr::kChargeFullDesign, relative);
    const auto full = capacity(*s, SupplyAttr::kEnergyFull, SupplyAttr::kChargeFull, relative);
    StaticDataRow row;
    row.instance_name = s->name;
    row.designed_capacity = number_value(design);
    row.manufacture_name = text_value(attr(*s, SupplyAttr::kManufacturer));
    row.device_name = text_value(attr(*s, SupplyAttr::kModelName));
    row.chemistry = text_value(chemistry_code(attr(*s, SupplyAttr::kTechnology)));
    row.capabilities = static_cast<std::uint64_t>(kCapSystemBattery | (relative ? kCapRelativeUnits : 0u));
    d.static_data.rows.push_back(std::move(row));
    d.full_charged_capacity.rows.push_back({s->name, number_value(full)});
    // A battery without a cycle count still gets its row, with an empty value.
    if (auto c = number(*s, SupplyAttr::kCycleCount)) d.cycle_count.rows.push_back({s->name, *c});
    else d.cycle_count.rows.push_back({s->name, {}});
  }
  return d;
}

WmiRows<StatusRow> SysfsBatterySource::status() {
  ensure_reading();
  WmiRows<StatusRow> r;
  if (error_ != 0) {
    r.error = WmiError{kWbemFailed, "cannot read " + root_.string() + ": " + std::strerror(error_)};
    return r;
  }
  const std::optional<bool> online = outside_power();
  for (Supply* s : batteries()) {
    // Carried from capacity into rate, so a charge in mAh also hides the rate.
    bool relative = false;
    const auto now = capacity(*s, SupplyAttr::kEnergyNow, SupplyAttr::kChargeNow, relative);
    const std::optional<std::uint64_t> measured = rate(*s, relative);
    // A rate in mA is not one in mW; the page shows none rather than a wrong one.
    const std::uint64_t mw = measured && !relative ? *measured : 0;
    const std::string status = attr(*s, SupplyAttr::kStatus).value_or("");
    // An unknown online differs from false as well, so then the battery's own status decides.
    // power_status applies the same rule.
    const bool charging = status == "Charging" && online != false;
    StatusRow row;
    row.remaining_capacity = number_value(now);
    row.charge_rate = charging ? mw : std::uint64_t{0};
    row.discharge_rate = status == "Discharging" ? mw : std::uint64_t{0};
    if (auto v = non_negative(number(*s, SupplyAttr::kVoltageNow))) row.voltage = *v / 1000;
    row.charging = charging;
    if (online) row.power_online = *online;
    r.rows.push_back(std::move(row));
  }
  return r;
}

}  // namespace plat::battery
