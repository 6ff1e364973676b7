#include "platform/battery/sysfs_battery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace plat::battery {
namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Reads a small attribute file relative to an open folder; nullopt when it is missing or
// unreadable (some drivers refuse reads of attributes they list).
std::optional<std::string> read_attr(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[256];
  std::string out;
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
  return trim(std::move(out));
}

std::optional<std::int64_t> to_int(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

// µAh × µV → mWh (÷ 10^9), rounded down; saturates instead of wrapping.
std::uint64_t charge_to_mwh(std::uint64_t micro_ah, std::uint64_t micro_v) {
  const unsigned __int128 p = static_cast<unsigned __int128>(micro_ah) * micro_v / 1000000000u;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}

struct BatteryInfo {
  std::string name;
  std::string status;  // Charging, Discharging, Full, Not charging, Unknown
  bool relative = false;
  std::optional<std::uint64_t> design, full, now;  // mWh (or mAh when relative)
  std::optional<std::uint64_t> rate_mw;
  std::optional<std::uint64_t> voltage_mv;
  std::optional<std::int64_t> capacity_pct;
  std::optional<std::int64_t> cycle_count;
  std::optional<std::int64_t> time_to_empty;
  std::optional<std::string> technology, manufacturer, model;
};

struct SupplyScan {
  bool ok = false;
  int error = 0;
  std::vector<BatteryInfo> batteries;
  std::size_t supplies = 0;  // mains, USB and other external supplies with an online attribute
  bool any_online = false;
};

std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// What a caller needs of each battery; reading only that keeps a pass cheap.
enum Need : unsigned {
  kDesign = 1, kFull = 2, kNow = 4, kRate = 8, kVoltage = 16, kPercent = 32, kCycles = 64, kTimeLeft = 128, kTexts = 256,
};
constexpr unsigned kForPower = kFull | kNow | kRate | kPercent | kTimeLeft;

BatteryInfo read_battery(int fd, std::string name, unsigned need) {
  BatteryInfo b;
  b.name = std::move(name);
  b.status = read_attr(fd, "status").value_or("");
  std::optional<std::uint64_t> voltage_now;
  if (need & (kVoltage | kRate)) {
    voltage_now = non_negative(to_int(read_attr(fd, "voltage_now")));
    if (voltage_now) b.voltage_mv = *voltage_now / 1000;
  }

  // Energy drivers give µWh; charge drivers give µAh, turned into mWh with one design voltage
  // for all capacities so that their ratios (health, percent) stay intact.
  bool volts_read = false;
  std::optional<std::uint64_t> volts;
  auto capacity = [&](const char* energy, const char* charge) -> std::optional<std::uint64_t> {
    if (auto e = non_negative(to_int(read_attr(fd, energy)))) return *e / 1000;
    auto c = non_negative(to_int(read_attr(fd, charge)));
    if (!c) return std::nullopt;
    if (!volts_read) {
      volts_read = true;
      volts = non_negative(to_int(read_attr(fd, "voltage_min_design")));
      if (!volts || *volts == 0) volts = non_negative(to_int(read_attr(fd, "voltage_max_design")));
      if (!volts || *volts == 0) {
        volts = voltage_now ? voltage_now : non_negative(to_int(read_attr(fd, "voltage_now")));
      }
      if (volts && *volts == 0) volts.reset();
    }
    if (volts) return charge_to_mwh(*c, *volts);
    b.relative = true;
    return *c / 1000;
  };
  if (need & kDesign) b.design = capacity("energy_full_design", "charge_full_design");
  if (need & kFull) b.full = capacity("energy_full", "charge_full");
  if (need & kNow) b.now = capacity("energy_now", "charge_now");

  if (need & kRate) {
    if (auto p = to_int(read_attr(fd, "power_now"))) {
      b.rate_mw = magnitude(*p) / 1000;
    } else if (auto c = to_int(read_attr(fd, "current_now"))) {
      if (voltage_now) {
        const unsigned __int128 mw = static_cast<unsigned __int128>(magnitude(*c)) * *voltage_now / 1000000000u;
        b.rate_mw = mw > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(mw);
      }
    }
  }
  if (need & kPercent) b.capacity_pct = to_int(read_attr(fd, "capacity"));
  if (need & kCycles) b.cycle_count = to_int(read_attr(fd, "cycle_count"));
  if (need & kTimeLeft) b.time_to_empty = to_int(read_attr(fd, "time_to_empty_now"));
  if (need & kTexts) {
    b.technology = read_attr(fd, "technology");
    b.manufacturer = read_attr(fd, "manufacturer");
    b.model = read_attr(fd, "model_name");
  }
  return b;
}

SupplyScan scan(const std::filesystem::path& root, unsigned need) {
  SupplyScan out;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) {
    out.error = errno;
    return out;
  }
  out.ok = true;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] == '.') continue;
    names.emplace_back(ent->d_name);
  }
  std::sort(names.begin(), names.end());
  const int root_fd = ::dirfd(dir);
  for (auto& name : names) {
    // Entries are links into the device tree; follow them to their folder.
    const int fd = ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string type = read_attr(fd, "type").value_or("");
    if (type == "Battery") {
      const auto present = read_attr(fd, "present");
      const auto scope = read_attr(fd, "scope");
      // Peripheral batteries (mice, headsets) report scope Device and are not the system's.
      if ((!present || *present != "0") && (!scope || *scope != "Device")) {
        out.batteries.push_back(read_battery(fd, name, need));
      }
    } else if (type != "UPS") {
      if (auto online = to_int(read_attr(fd, "online"))) {
        ++out.supplies;
        if (*online != 0) out.any_online = true;
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> chemistry_code(const std::optional<std::string>& technology) {
  if (!technology || technology->empty() || *technology == "Unknown") return std::nullopt;
  if (*technology == "Li-ion") return "LION";
  if (*technology == "Li-poly") return "LIPO";
  if (*technology == "NiMH") return "NIMH";
  if (*technology == "NiCd") return "NICD";
  return technology;
}

bool has_status(const SupplyScan& s, const char* status) {
  return std::any_of(s.batteries.begin(), s.batteries.end(), [&](const BatteryInfo& b) { return b.status == status; });
}

// Whether outside power is connected, as the power line of the whole machine. A battery only
// charges from outside power, whatever a supply's online flag says (USB-C ports often report
// offline while they charge). Otherwise the supplies decide; without any, the batteries do:
// "Full" and "Not charging" (held at a charge limit) mean plugged in.
std::optional<bool> external_power(const SupplyScan& s) {
  if (has_status(s, "Charging")) return true;
  if (s.supplies > 0) return s.any_online;
  if (has_status(s, "Discharging")) return false;
  if (has_status(s, "Full") || has_status(s, "Not charging")) return true;
  return std::nullopt;
}

}  // namespace

SysfsBatterySource::SysfsBatterySource(std::filesystem::path root) : root_(std::move(root)) {}

RawPowerStatus SysfsBatterySource::power_status() {
  RawPowerStatus ps;
  const SupplyScan s = scan(root_, kForPower);
  if (!s.ok) return ps;
  ps.ok = true;

  if (auto online = external_power(s)) ps.ac_line_status = *online ? 1 : 0;

  if (s.batteries.empty()) {
    ps.battery_flag = 128;
    return ps;
  }

  std::optional<std::uint8_t> percent;
  if (s.batteries.size() == 1 && s.batteries.front().capacity_pct) {
    percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*s.batteries.front().capacity_pct, 0, 100));
  } else {
    std::uint64_t now = 0, full = 0;
    bool all = true;
    for (const auto& b : s.batteries) {
      if (!b.now || !b.full) {
        all = false;
        break;
      }
      now += *b.now;
      full += *b.full;
    }
    if (all && full > 0) {
      const double pct = std::round(static_cast<double>(now) * 100.0 / static_cast<double>(full));
      percent = static_cast<std::uint8_t>(std::min(pct, 100.0));
    } else {
      for (const auto& b : s.batteries) {
        if (b.capacity_pct) {
          percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*b.capacity_pct, 0, 100));
          break;
        }
      }
    }
  }

  const bool charging = has_status(s, "Charging");
  if (percent || charging) {
    std::uint8_t flag = 0;
    if (percent) {
      if (*percent > 66) flag |= 1;
      if (*percent < 33) flag |= 2;
      if (*percent < 5) flag |= 4;
      ps.life_percent = *percent;
    }
    if (charging) flag |= 8;
    ps.battery_flag = flag;
  }

  if (has_status(s, "Discharging")) {
    if (s.batteries.size() == 1 && s.batteries.front().time_to_empty && *s.batteries.front().time_to_empty > 0) {
      ps.life_time = static_cast<std::uint32_t>(std::min<std::int64_t>(*s.batteries.front().time_to_empty, 0xFFFFFFFE));
    } else {
      std::uint64_t now = 0, rate = 0;
      for (const auto& b : s.batteries) {
        if (b.now) now += *b.now;
        if (b.status == "Discharging" && b.rate_mw) rate += *b.rate_mw;
      }
      if (rate > 0 && now > 0) {
        const double secs = static_cast<double>(now) / static_cast<double>(rate) * 3600.0;
        ps.life_time = static_cast<std::uint32_t>(std::min(secs, 4294967294.0));
      }
    }
  }
  return ps;
}

WmiQueryResult SysfsBatterySource::query(const std::string& class_name) {
  WmiQueryResult r;
  const bool known = class_name == "BatteryStaticData" || class_name == "BatteryFullChargedCapacity" ||
                     class_name == "BatteryCycleCount" || class_name == "BatteryStatus";
  if (!known) {
    r.error = WmiError{kWbemInvalidClass, "Invalid class"};
    return r;
  }
  unsigned need = 0;
  if (class_name == "BatteryStaticData") need = kDesign | kTexts;
  else if (class_name == "BatteryFullChargedCapacity") need = kFull;
  else if (class_name == "BatteryCycleCount") need = kCycles;
  else need = kNow | kRate | kVoltage;
  const SupplyScan s = scan(root_, need);
  if (!s.ok) {
    r.error = WmiError{kWbemFailed, std::string("cannot read ") + root_.string() + ": " + std::strerror(s.error)};
    return r;
  }
  const std::optional<bool> online = external_power(s);
  for (const auto& b : s.batteries) {
    WmiRow row;
    row["InstanceName"] = b.name;
    if (class_name == "BatteryStaticData") {
      if (b.design) row["DesignedCapacity"] = *b.design;
      if (b.manufacturer) row["ManufactureName"] = *b.manufacturer;
      if (b.model) row["DeviceName"] = *b.model;
      if (auto chem = chemistry_code(b.technology)) row["Chemistry"] = *chem;
      row["Capabilities"] =
          static_cast<std::uint64_t>(kCapSystemBattery | (b.relative ? kCapRelativeUnits : 0u));
    } else if (class_name == "BatteryFullChargedCapacity") {
      if (b.full) row["FullChargedCapacity"] = *b.full;
    } else if (class_name == "BatteryCycleCount") {
      if (b.cycle_count) row["CycleCount"] = *b.cycle_count;
    } else {
      if (b.now) row["RemainingCapacity"] = *b.now;
      const std::uint64_t rate = b.rate_mw.value_or(0);
      row["ChargeRate"] = b.status == "Charging" ? rate : std::uint64_t{0};
      row["DischargeRate"] = b.status == "Discharging" ? rate : std::uint64_t{0};
      if (b.voltage_mv) row["Voltage"] = *b.voltage_mv;
      row["Charging"] = b.status == "Charging";
      row["Discharging"] = b.status == "Discharging";
      if (online) row["PowerOnline"] = *online;
    }
    r.rows.push_back(std::move(row));
  }
  return r;
}

}  // namespace plat::battery
