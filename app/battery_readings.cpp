/*
 * Turns the raw power status and the WMI rows into one BatterySnapshot and its JSON text.
 * WmiSession runs the queries and decides which errors count; packs_from_rows and status_from_rows
 * then apply the value rules, and build_snapshot merges the results with the power status. A value
 * that is missing or out of range becomes an empty optional, not zero, so each later step can tell
 * unknown from measured and fall back to another source. WmiSession holds the connection state,
 * while the conversions depend on their arguments alone.
 */
#include "app/battery_readings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json_fields.hpp"
#include "platform/text.hpp"

namespace kalvora {

using plat::json_or_null;

namespace {

constexpr std::int64_t kCapacityMax = 4294967294;  // 0xFFFFFFFE; 0xFFFFFFFF means unknown

std::string trim_ws(const std::string& s) { return std::string(plat::trim_space(s)); }

// Both bounds are inclusive. The callers pass 1 as lo, so zero and negative readings become empty
// and the cast cannot wrap.
std::optional<std::uint64_t> in_range(std::optional<std::int64_t> v, std::int64_t lo, std::int64_t hi) {
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::optional<std::uint64_t> capacity(const WmiValue& value) { return in_range(wmi_int(value), 1, kCapacityMax); }

// Adds the chosen field over the rows that have it: 1000, empty and 2000 give 3000. When no row
// has it the result is empty rather than 0, which would look like a measured value.
std::optional<std::uint64_t> sum_of(const std::vector<WmiStatusRow>& rows,
                                    std::optional<std::uint64_t> WmiStatusRow::*field) {
  std::optional<std::uint64_t> total;
  for (const auto& r : rows) {
    if (r.*field) total = total.value_or(0) + *(r.*field);
  }
  return total;
}

}  // namespace

// These strings go into the snapshot's JSON, so changing one changes what its readers see. A value
// outside the enum also ends as "unknown".
const char* charge_state_text(ChargeState state) {
  switch (state) {
    case ChargeState::Charging: return "charging";
    case ChargeState::Full: return "full";
    case ChargeState::PluggedIn: return "pluggedIn";
    case ChargeState::OnBattery: return "onBattery";
    case ChargeState::Unknown: break;
  }
  return "unknown";
}

PowerStatus power_status_from_raw(const plat::battery::RawPowerStatus& raw) {
  PowerStatus p;
  // A failed call leaves the defaults in place, so none of the raw fields is taken as a reading.
  if (!raw.ok) return p;
  // Values other than 0 and 1 leave ac_online empty, and build_snapshot then asks the status rows.
  if (raw.ac_line_status == 0) p.ac_online = false;
  else if (raw.ac_line_status == 1) p.ac_online = true;
  p.flag_known = raw.battery_flag != 255;
  // The unknown value 255 has bit 8 set too, so without the flag_known test it would read as
  // charging.
  p.charging = p.flag_known && (raw.battery_flag & 8) != 0;
  p.no_system_battery = raw.battery_flag == 128;
  if (raw.life_percent <= 100) p.percent = raw.life_percent;
  // All bits set means the time is unknown.
  if (raw.life_time != 0xFFFFFFFF) p.lifetime = raw.life_time;
  return p;
}

PowerStatus read_power_status(plat::battery::BatterySource& source) {
  return power_status_from_raw(source.power_status());
}

// Does nothing while connected. The flag is set only on success, so a failed attempt is repeated
// by the next query.
plat::Status<> WmiSession::connect() {
  if (connected_) return plat::kOk;
  if (auto opened = source_.connect(); !opened) return opened;
  connected_ = true;
  return plat::kOk;
}

// Sorts a query's errors into two kinds. The three codes below mean the machine has no such data:
// they give an empty list and keep the connection. Other errors are passed on as text.
template <typename Row>
WmiSession::Rows<Row> WmiSession::take(plat::battery::WmiRows<Row>&& r) {
  if (r.error) {
    const auto code = r.error->code;
    if (code == plat::battery::kWbemNotFound || code == plat::battery::kWbemNotSupported ||
        code == plat::battery::kWbemInvalidClass) {
      return std::vector<Row>{};
    }
    // Makes the next query connect again instead of reusing a connection that has just failed.
    connected_ = false;
    return r.error->text;
  }
  return std::move(r.rows);
}

// Errors sit on two levels: the outer string means no connection could be opened, while a string
// inside StaticRows belongs to one class.
std::variant<WmiSession::StaticRows, std::string> WmiSession::static_data() {
  if (auto opened = connect(); !opened) return opened.error();
  plat::battery::StaticData d = source_.static_data();
  StaticRows out{take(std::move(d.static_data)), {}, {}};
  // The other two classes are asked only when the first answered.
  if (std::holds_alternative<std::string>(out.static_data)) return out;
  // A failure in either of these still drops the connection for the next query, but the rows of
  // the first class are kept.
  out.full_charged_capacity = take(std::move(d.full_charged_capacity));
  out.cycle_count = take(std::move(d.cycle_count));
  return out;
}

WmiSession::Rows<plat::battery::StatusRow> WmiSession::status() {
  if (auto opened = connect(); !opened) return opened.error();
  return take(source_.status());
}

// Accepts text as well, because WMI hands 64-bit integers over as strings. A bool gives nullopt;
// wmi_bool handles that case itself.
std::optional<std::int64_t> wmi_int(const WmiValue& value) {
  const WmiValue* v = &value;
  if (auto i = std::get_if<std::int64_t>(v)) return *i;
  if (auto u = std::get_if<std::uint64_t>(v)) {
    // A larger value would turn negative in the cast, so it counts as unreadable.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (auto s = std::get_if<std::string>(v)) {
    return plat::parse_signed_decimal(plat::trim_space(*s));
  }
  return std::nullopt;
}

// Falls back to wmi_int, so a nonzero number, or the text "1", is true.
std::optional<bool> wmi_bool(const WmiValue& value) {
  if (auto b = std::get_if<bool>(&value)) return *b;
  if (auto i = wmi_int(value)) return *i != 0;
  return std::nullopt;
}

// Returns the size of the rate without its sign; callers learn the direction from the field they
// read it from.
std::optional<std::uint64_t> wmi_rate(const WmiValue& value) {
  auto v = wmi_int(value);
  if (!v) return std::nullopt;
  std::int64_t n = *v;
  // A negative 32-bit rate may arrive as a large unsigned number: 4294966296 becomes -1000 here
  // and is returned as 1000.
  if (n > 2147483647) n = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n)));
  // The smallest 64-bit value has no positive counterpart, so negating it below would overflow.
  if (n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  const std::int64_t mag = n < 0 ? -n : n;
  // Also catches 2147483648, which the step above turned into -2147483648.
  if (mag < 1 || mag > 500000) return std::nullopt;
  return static_cast<std::uint64_t>(mag);
}

// Trims, strips NULs from both ends, then trims again, because spaces may sit inside the NUL
// padding: "ABC", two spaces and two NULs end as "ABC". Numbers and blank text give nullopt.
std::optional<std::string> wmi_string(const WmiValue& value) {
  auto s = std::get_if<std::string>(&value);
  if (!s) return std::nullopt;
  std::string t = trim_ws(*s);
  const auto b = t.find_first_not_of('\0');
  t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of('\0') - b + 1);
  t = trim_ws(t);
  if (t.empty()) return std::nullopt;
  return t;
}

// Compares in ASCII upper case, so "LiP" gives "lithiumPolymer". An unlisted code comes back
// trimmed but in its own spelling.
std::string chemistry_name(const std::string& code) {
  const std::string t = trim_ws(code);
  std::string up = t;
  for (auto& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "LION" || up == "LI-I" || up == "LI I" || up == "LIION") return "lithiumIon";
  if (up == "LIPO" || up == "LI-P" || up == "LIP") return "lithiumPolymer";
  if (up == "NIMH") return "nickelMetalHydride";
  if (up == "NICD") return "nickelCadmium";
  if (up == "PBAC") return "leadAcid";
  if (up == "NIZN") return "nickelZinc";
  if (up == "RAM") return "rechargeableAlkaline";
  return t;
}

// Static rows each create a pack, full-charge rows fill one or add one, and cycle rows only fill.
// Names pass through wmi_string on both sides, so padding cannot break the join; a missing name
// counts as "".
std::vector<WmiPack> packs_from_rows(const std::vector<plat::battery::StaticDataRow>& static_rows,
                                     const std::vector<plat::battery::FullChargedCapacityRow>& full_rows,
                                     const std::vector<plat::battery::CycleCountRow>& cycle_rows) {
  std::vector<WmiPack> packs;
  for (const auto& row : static_rows) {
    WmiPack p;
    p.instance_name = wmi_string(row.instance_name).value_or("");
    p.design = capacity(row.designed_capacity);
    p.manufacturer = wmi_string(row.manufacture_name);
    p.device_name = wmi_string(row.device_name);
    if (auto caps = wmi_int(row.capabilities)) p.relative_units = (*caps & 0x40000000) != 0;
    if (auto chem = wmi_string(row.chemistry)) {
      p.chemistry = chemistry_name(*chem);
    } else if (auto num = wmi_int(row.chemistry); num && *num != 0) {
      // The code may be packed into a number, lowest byte first: 0x4E4F494C holds 4C 49 4F 4E,
      // which reads "LION". Going through unsigned types keeps the low 32 bits even of a negative
      // value.
      const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*num));
      std::string code;
      for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((low >> (8 * i)) & 0xFF);
        // Unprintable bytes are left out, so a three-letter code with a zero fourth byte still
        // matches.
        if (c >= 0x20 && c <= 0x7E) code += static_cast<char>(c);
      }
      if (!trim_ws(code).empty()) p.chemistry = chemistry_name(code);
    }
    packs.push_back(std::move(p));
  }
  // Searched afresh for each row, because push_back below can move the packs and invalidate an
  // earlier iterator. Of packs with equal names the first is found.
  auto pack_named = [&](const WmiValue& instance) {
    const std::string name = wmi_string(instance).value_or("");
    return std::find_if(packs.begin(), packs.end(), [&](const WmiPack& p) { return p.instance_name == name; });
  };
  for (const auto& row : full_rows) {
    auto it = pack_named(row.instance_name);
    if (it != packs.end()) {
      it->full = capacity(row.full_charged_capacity);
    } else {
      // A pack known only by its full capacity is still listed, but its missing design value keeps
      // build_snapshot from giving totals.
      WmiPack p;
      p.instance_name = wmi_string(row.instance_name).value_or("");
      p.full = capacity(row.full_charged_capacity);
      packs.push_back(std::move(p));
    }
  }
  for (const auto& row : cycle_rows) {
    auto it = pack_named(row.instance_name);
    if (it != packs.end()) {
      // A count of 0 is treated as unknown, like one above 99999.
      auto c = in_range(wmi_int(row.cycle_count), 1, 99999);
      it->cycles = c ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*c)) : std::nullopt;
    }
  }
  return packs;
}

// Each input row yields one output row even if all its values are unusable, since build_snapshot
// takes the mere presence of a row as a sign of a battery.
std::vector<WmiStatusRow> status_from_rows(const std::vector<plat::battery::StatusRow>& rows) {
  std::vector<WmiStatusRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    WmiStatusRow r;
    r.remaining = capacity(row.remaining_capacity);
    r.charge_rate = wmi_rate(row.charge_rate);
    r.discharge_rate = wmi_rate(row.discharge_rate);
    r.voltage = in_range(wmi_int(row.voltage), 1, 99999);
    r.charging = wmi_bool(row.charging);
    r.power_online = wmi_bool(row.power_online);
    out.push_back(r);
  }
  return out;
}

std::variant<std::vector<WmiPack>, std::string> read_static_data(WmiSession& session) {
  auto read = session.static_data();
  if (auto err = std::get_if<std::string>(&read)) return *err;
  auto& classes = std::get<WmiSession::StaticRows>(read);
  if (auto err = std::get_if<std::string>(&classes.static_data)) return *err;
  // A failed full-capacity or cycle-count class leaves the packs without those values.
  static const std::vector<plat::battery::FullChargedCapacityRow> kNoFull;
  // Named empty vectors let the conditionals below yield references, so the rows are not copied.
  static const std::vector<plat::battery::CycleCountRow> kNoCycles;
  const auto* full = std::get_if<0>(&classes.full_charged_capacity);
  const auto* cycles = std::get_if<0>(&classes.cycle_count);
  return packs_from_rows(std::get<0>(classes.static_data), full ? *full : kNoFull, cycles ? *cycles : kNoCycles);
}

std::variant<std::vector<WmiStatusRow>, std::string> read_status_rows(WmiSession& session) {
  auto status = session.status();
  if (auto err = std::get_if<std::string>(&status)) return *err;
  return status_from_rows(std::get<0>(status));
}

BatterySnapshot build_snapshot(const PowerStatus& power, const std::vector<WmiPack>& packs,
                               const std::vector<WmiStatusRow>& rows, bool sample, std::uint64_t now) {
  BatterySnapshot s;
  // Any one source is enough: a pack, a status row, or a percentage with a known flag.
  s.has_battery = !packs.empty() || (power.flag_known && power.percent) || !rows.empty();

  if (!packs.empty()) {
    // One gap withholds both totals. With two packs of 50000 design and only one known full value
    // of 45000, partial sums would report 45 % health.
    const bool complete = std::all_of(packs.begin(), packs.end(), [](const WmiPack& p) { return p.design && p.full; });
    if (complete) {
      std::uint64_t d = 0, f = 0;
      for (const auto& p : packs) {
        d += *p.design;
        f += *p.full;
      }
      s.design_mwh = d;
      s.full_mwh = f;
    }
  }
  if (s.design_mwh && s.full_mwh && *s.design_mwh != 0) {
    // Not capped: a pack of 51000 against a design of 50000 gives 102.
    s.health = static_cast<double>(*s.full_mwh) / static_cast<double>(*s.design_mwh) * 100.0;
  }

  if (power.percent) {
    s.percent = power.percent;
  } else if (auto rem = sum_of(rows, &WmiStatusRow::remaining); rem && s.full_mwh && *s.full_mwh != 0) {
    // Used only when the system gives no percentage: 24100 remaining of 48200 gives 50. The cap at
    // 100 comes before the cast because a larger result might not fit 8 bits.
    const double pct = std::round(static_cast<double>(*rem) / static_cast<double>(*s.full_mwh) * 100.0);
    s.percent = static_cast<std::uint8_t>(std::min(pct, 100.0));
  }

  if (power.ac_online) {
    s.ac_online = power.ac_online;
  } else {
    // The first row that states a value decides, even if it says false.
    for (const auto& r : rows) {
      if (r.power_online) {
        s.ac_online = r.power_online;
        break;
      }
    }
  }

  const bool any_charging =
      power.charging || std::any_of(rows.begin(), rows.end(), [](const WmiStatusRow& r) { return r.charging == true; });
  // Charging is tested before the power line, so it holds even when ac_online is unknown. Without
  // a battery the state stays Unknown.
  if (any_charging) {
    s.state = s.has_battery ? ChargeState::Charging : ChargeState::Unknown;
  } else if (!s.has_battery || !s.ac_online) {
    s.state = ChargeState::Unknown;
  } else if (*s.ac_online) {
    // 98 and above count as full, 97 as plugged in; an unknown percentage also gives PluggedIn.
    s.state = s.percent && *s.percent >= 98 ? ChargeState::Full : ChargeState::PluggedIn;
  } else {
    s.state = ChargeState::OnBattery;
  }

  // Each rate is given only in its own state, so a snapshot never carries both.
  if (s.state == ChargeState::Charging) s.charge_rate_mw = sum_of(rows, &WmiStatusRow::charge_rate);
  if (s.state == ChargeState::OnBattery) s.discharge_rate_mw = sum_of(rows, &WmiStatusRow::discharge_rate);
  if (s.state == ChargeState::OnBattery && power.lifetime && *power.lifetime != 0) s.time_left_secs = power.lifetime;

  // Takes the first known voltage; unlike capacities, voltages are not summed over the packs.
  for (const auto& r : rows) {
    if (r.voltage) {
      s.voltage_mv = r.voltage;
      break;
    }
  }
  for (const auto& p : packs) {
    // The most used pack speaks for the whole: counts of 120 and 310 give 310.
    if (p.cycles && (!s.cycles || *p.cycles > *s.cycles)) s.cycles = p.cycles;
    if (p.relative_units) s.relative_units = true;
  }
  // The headline details describe the first pack only; the list below covers each pack.
  if (!packs.empty()) {
    s.chemistry = packs.front().chemistry;
    s.manufacturer = packs.front().manufacturer;
    s.model = packs.front().device_name;
  }
  for (const auto& p : packs) {
    PackEntry e;
    if (p.manufacturer && p.device_name) e.name = *p.manufacturer + " " + *p.device_name;
    else if (p.manufacturer) e.name = p.manufacturer;
    else if (p.device_name) e.name = p.device_name;
    e.design_mwh = p.design;
    e.full_mwh = p.full;
    e.cycles = p.cycles;
    s.packs.push_back(std::move(e));
  }
  s.sample = sample;
  s.updated_at = now;
  return s;
}

// Unknown values are written as null instead of being left out, so the set of keys stays the same
// for every snapshot.
std::string snapshot_to_json(const BatterySnapshot& s) {
  nlohmann::ordered_json j;
  j["sample"] = s.sample;
  j["hasBattery"] = s.has_battery;
  j["acOnline"] = json_or_null(s.ac_online);
  j["percent"] = s.percent ? nlohmann::ordered_json(static_cast<unsigned>(*s.percent)) : nullptr;
  j["state"] = charge_state_text(s.state);
  j["timeLeftSecs"] = json_or_null(s.time_left_secs);
  j["chargeRateMw"] = json_or_null(s.charge_rate_mw);
  j["dischargeRateMw"] = json_or_null(s.discharge_rate_mw);
  j["voltageMv"] = json_or_null(s.voltage_mv);
  j["designMwh"] = json_or_null(s.design_mwh);
  j["fullMwh"] = json_or_null(s.full_mwh);
  j["relativeUnits"] = s.relative_units;
  // JSON has no form for NaN or infinity, so these go out as null.
  j["health"] = s.health && std::isfinite(*s.health) ? nlohmann::ordered_json(*s.health) : nullptr;
  j["cycles"] = json_or_null(s.cycles);
  j["chemistry"] = json_or_null(s.chemistry);
  j["manufacturer"] = json_or_null(s.manufacturer);
  j["model"] = json_or_null(s.model);
  auto packs = nlohmann::ordered_json::array();
  for (const auto& p : s.packs) {
    nlohmann::ordered_json e;
    e["name"] = json_or_null(p.name);
    e["designMwh"] = json_or_null(p.design_mwh);
    e["fullMwh"] = json_or_null(p.full_mwh);
    e["cycles"] = json_or_null(p.cycles);
    packs.push_back(std::move(e));
  }
  j["packs"] = std::move(packs);
  j["updatedAt"] = s.updated_at;
  // Driver strings are not always UTF-8; a bad byte must not lose the whole reading.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kalvora
