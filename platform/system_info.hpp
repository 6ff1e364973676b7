// Facts about this computer that usage statistics report, read from the places Linux keeps
// them: /etc/os-release, uname, sysinfo, the time-zone settings and /proc. Every reader gives
// none when its source is missing or unreadable; none of them blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// KEY=value lines of an os-release file (values unquoted per its shell-like rules).
std::map<std::string, std::string> parse_os_release(std::string_view text);
// /etc/os-release, else /usr/lib/os-release; empty when neither can be read.
std::map<std::string, std::string> os_release();

struct KernelInfo {
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};
std::optional<KernelInfo> kernel_info();

// The processor architecture code Windows reports for a uname machine name: 0 x86, 9 x64,
// 12 arm64, 0xFFFF for anything else.
std::uint16_t architecture_code(std::string_view machine);

// Total physical memory in bytes (sysinfo).
std::optional<std::uint64_t> total_memory_bytes();
// Resident set size of this process in bytes (/proc/self/statm).
std::optional<std::uint64_t> process_working_set_bytes();
// Milliseconds since the system started, suspend included (CLOCK_BOOTTIME).
std::uint64_t system_uptime_ms();

// The IANA name of the local time zone: TZ when it names a zone (":Asia/Kathmandu" or
// "Asia/Kathmandu"), else /etc/timezone, else the zoneinfo path /etc/localtime points to.
std::optional<std::string> time_zone_name();
// Same, with the sources given (for tests).
std::optional<std::string> time_zone_name_from(const char* tz_env, const std::filesystem::path& etc_timezone,
                                               const std::filesystem::path& etc_localtime);

}  // namespace plat
