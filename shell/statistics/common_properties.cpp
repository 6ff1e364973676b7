/*
 * Collects facts about the computer and turns them, with the install's facts and the saved state,
 * into the JSON object of common properties. read_system_facts does the probing of the system;
 * build_common_properties works from its arguments and the build settings, so it can be run on
 * made-up facts. A fact that could not be read stays an empty optional and its key is left out,
 * except for the battery, which is sent as null. The small converters between the two hold the
 * rounding and fallback rules.
 */
#include "shell/statistics/common_properties.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/build_settings.hpp"
#include "platform/battery/sysfs_battery.hpp"
#include "platform/system_info.hpp"
#include "shell/log/clock.hpp"

namespace tolvik::statistics {

namespace {

// The shell's library name and version, as its peers know it.
constexpr const char* kLibName = "tolvik-windows";

// A missing key and an empty value both give none.
std::optional<std::string> non_blank(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> system_locale() {
  // This is the POSIX precedence for message locales. The first non-empty variable decides even
  // when it yields no tag: LC_ALL=C with LANG=de_DE.UTF-8 gives none, not "de-DE".
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return locale_tag(v);
  }
  return std::nullopt;
}

}  // namespace

const char* arch_text(std::uint16_t code) {
  switch (code) {
    case 0: return "x86";
    case 9: return "x64";
    case 12: return "arm64";
    default: return "other";
  }
}

std::uint64_t ram_total_gb(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  // The remainder is compared with half a GiB instead of adding the half to bytes first, which
  // could overflow near the top of the range. 15.5 GiB gives 15 + 1 = 16, 15.4 GiB gives 15.
  return bytes / kGiB + ((bytes % kGiB) >= (kGiB >> 1) ? 1 : 0);
}

std::int64_t utc_offset_minutes(const std::tm& local, const std::tm& utc) {
  // Calendar days are turned into day numbers so that the difference holds across month and year
  // ends. Local 1 January 00:30 against UTC 31 December 23:30 is 1 day minus 23 hours, so 3600
  // seconds or 60 minutes. tm_year counts from 1900 and tm_mon from 0, hence the additions.
  auto days = [](const std::tm& t) {
    return days_from_civil(
        CivilDate{t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday)});
  };
  double secs = static_cast<double>(days(local) - days(utc)) * 86400.0 + (local.tm_hour - utc.tm_hour) * 3600.0 +
                (local.tm_min - utc.tm_min) * 60.0 + (local.tm_sec - utc.tm_sec);
  // A quarter hour is the finest step kept: 345 minutes stays 345, while 20 minutes becomes 15.
  double rounded = std::round(secs / 60.0 / 15.0) * 15.0;
  if (std::isnan(rounded)) return 0;
  // The largest int64 becomes 2^63 as a double, one more than the type holds, so equality must be
  // caught too: casting that value would be undefined.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::optional<bool> has_battery(const plat::battery::RawPowerStatus& status) {
  // 255 has bit 128 set, so it must be ruled out before the bit test or "cannot tell" would be
  // reported as "no battery".
  if (!status.ok || status.battery_flag == 255) return std::nullopt;
  return (status.battery_flag & 128) == 0;
}

std::optional<bool> system_has_battery() {
  plat::battery::SysfsBatterySource source;
  return has_battery(source.power_status());
}

std::optional<std::string> locale_tag(const std::string& posix_name) {
  // The encoding and modifier are cut before the comparison, so "C.UTF-8" is recognised as C. With
  // neither "." nor "@" the whole name is kept.
  std::string name = posix_name.substr(0, posix_name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

SystemFacts read_system_facts() {
  SystemFacts f;
  auto release = plat::os_release();
  f.os_version = non_blank(release, "VERSION_ID");
  f.release = non_blank(release, "VERSION_CODENAME");
  f.edition = non_blank(release, "ID");
  // Without kernel information arch_code keeps its default 0xFFFF, which arch_text reports as
  // "other".
  if (auto k = plat::kernel_info()) {
    if (!k->release.empty()) f.os_build = k->release;
    f.arch_code = plat::architecture_code(k->machine);
  }
  f.locale = system_locale();
  f.time_zone = plat::time_zone_name();
  // Both broken-down times come from the same now, so their difference is the offset alone. If
  // either conversion fails the offset stays 0.
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  if (localtime_r(&now, &local) != nullptr && gmtime_r(&now, &utc) != nullptr)
    f.utc_offset_min = utc_offset_minutes(local, utc);
  f.ram_bytes = plat::total_memory_bytes();
  f.has_battery = system_has_battery();
  return f;
}

nlohmann::json build_common_properties(const SystemFacts& system, const InstallFacts& install,
                                       const AnalyticsState& state) {
  // A plain json object sorts its keys, so the order of the assignments below does not matter.
  nlohmann::json p = nlohmann::json::object();
  p["$os"] = system.os;
  if (system.os_build) p["os_build"] = *system.os_build;
  if (system.os_version) {
    p["os_version"] = *system.os_version;
    p["$os_version"] = *system.os_version;
  }
  if (system.release) p["windows_release"] = *system.release;
  if (system.edition) p["windows_edition"] = *system.edition;
  p["arch"] = arch_text(system.arch_code);
  if (system.locale) {
    p["locale"] = *system.locale;
    p["$locale"] = *system.locale;
  }
  if (system.time_zone) p["timezone"] = *system.time_zone;
  p["utc_offset_min"] = system.utc_offset_min;
  if (system.ram_bytes) p["ram_total_gb"] = ram_total_gb(*system.ram_bytes);
  // Null keeps "cannot tell" apart from false, which means there is no battery.
  p["has_battery"] = system.has_battery ? nlohmann::json(*system.has_battery) : nlohmann::json();
  p["app_id"] = install.app_id;
  p["app_version"] = install.app_version;
  p["$app_name"] = install.app_id;
  p["$app_version"] = install.app_version;
  p["machine_id"] = install.machine_id;
  p["launched_from_autostart"] = install.launched_from_autostart;
  p["$lib"] = kLibName;
  p["$lib_version"] = std::string(config::build_settings().shell_version);
  if (state.device_id_sent) p["tolvik_device_id"] = *state.device_id_sent;
  // The token and the campaign name appear together or not at all; a campaign without a name sends
  // null for it.
  if (state.campaign) {
    p["install_token"] = state.campaign->token;
    p["install_campaign"] = state.campaign->campaign ? nlohmann::json(*state.campaign->campaign) : nlohmann::json();
  }
  return p;
}

}  // namespace tolvik::statistics
