// The properties every usage-statistics event carries: this system's facts, the app and the
// install, gathered once when the client starts. Linux stands in for the Windows sources: the
// OS from /etc/os-release and uname, the locale from the environment, the time zone by name.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/battery/battery_source.hpp"
#include "shell/statistics/analytics_state.hpp"

namespace tolvik::statistics {

struct SystemFacts {
  std::string os = "Linux";
  std::optional<std::string> os_version;  // VERSION_ID of os-release
  std::optional<std::string> os_build;    // the kernel release
  std::optional<std::string> release;     // VERSION_CODENAME of os-release
  std::optional<std::string> edition;     // ID of os-release
  std::uint16_t arch_code = 0xFFFF;       // Windows processor-architecture codes
  std::optional<std::string> locale;      // BCP 47, "de-DE"
  std::optional<std::string> time_zone;   // IANA name
  std::int64_t utc_offset_min = 0;
  std::optional<std::uint64_t> ram_bytes;
  std::optional<bool> has_battery;  // none: cannot tell
};

struct InstallFacts {
  std::string app_id;
  std::string app_version;
  std::string machine_id;
  bool launched_from_autostart = false;
};

// Reads this computer's facts now (the clock for the offset, the battery from sysfs).
SystemFacts read_system_facts();

// The map, keys in byte order.
nlohmann::json build_common_properties(const SystemFacts& system, const InstallFacts& install,
                                       const AnalyticsState& state);

// 0 "x86", 9 "x64", 12 "arm64", anything else "other".
const char* arch_text(std::uint16_t code);
// Whole GiB, halves rounded up.
std::uint64_t ram_total_gb(std::uint64_t bytes);
// Local minus UTC of one moment, in minutes rounded to a multiple of 15.
std::int64_t utc_offset_minutes(const std::tm& local, const std::tm& utc);
// The power-status rule: a failed call or flag 255 cannot tell; bit 128 means no system battery.
std::optional<bool> has_battery(const plat::battery::RawPowerStatus& status);
// has_battery of this computer's power-supply class.
std::optional<bool> system_has_battery();
// The locale tag of a POSIX locale name: "de_DE.UTF-8@euro" -> "de-DE"; none for C, POSIX or "".
std::optional<std::string> locale_tag(const std::string& posix_name);

}  // namespace tolvik::statistics
