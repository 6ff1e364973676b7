/*
 * Collects facts about the machine from small text files and system calls and hands them back as
 * plain values. The file-based readers go through read_small_file, then trim and check or split
 * the text themselves. Nothing is cached, so a later call sees the current state. Failure shows in
 * the return value: no value, an empty map, or 0 for the uptime. os_release and time_zone_name
 * only supply the real paths; the parsing sits in functions that take their input as arguments.
 */
#include "platform/system_info.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plat {

namespace {

// Reads at most 4096 bytes and drops the rest. The buffer has a fixed size because files under
// /proc report a size of zero. A shorter file sets the stream's fail bit, yet gcount still holds
// the bytes read, so that is no error here.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The casts to unsigned keep UTF-8 bytes from comparing as negative and being trimmed as if they
// were control characters.
std::string trim_ascii(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// A zone name is relative, without "..", made of the characters zoneinfo names use.
bool plausible_zone(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0) continue;
    std::string key = trim_ascii(std::string_view(line).substr(0, eq));
    std::string raw = trim_ascii(std::string_view(line).substr(eq + 1));
    std::string value;
    // Holds the open quote character, 0 outside quotes. Quotes are dropped, and a backslash yields
    // the next character except inside single quotes, where it is literal: "a \"b\"" with its
    // outer quotes becomes a "b". A backslash at the very end stays, as nothing follows it.
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value += raw[++i];
      } else {
        value += c;
      }
    }
    // A key given twice keeps its last value.
    out[key] = value;
  }
  return out;
}

std::map<std::string, std::string> os_release() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first file that opens is the answer, even if it is empty; the two are not merged.
    if (auto text = read_small_file(path)) return parse_os_release(*text);
  }
  return {};
}

std::optional<KernelInfo> kernel_info() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return KernelInfo{u.release, u.machine};
}

std::uint16_t architecture_code(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return 9;
  if (machine == "aarch64" || machine == "arm64") return 12;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return 0;
  return 0xFFFF;
}

std::optional<std::uint64_t> total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // Widened before multiplying, since totalram counts units of mem_unit bytes and the product may
  // not fit a 32-bit long.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::uint64_t> process_working_set_bytes() {
  auto text = read_small_file("/proc/self/statm");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  // Both fields count pages; size is read only to reach resident. With 4096-byte pages, 2500
  // resident pages give 10,240,000 bytes.
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

std::uint64_t system_uptime_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::optional<std::string> time_zone_name_from(const char* tz_env, const std::filesystem::path& etc_timezone,
                                               const std::filesystem::path& etc_localtime) {
  if (tz_env != nullptr) {
    std::string_view tz = tz_env;
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    // A POSIX rule such as "UTC0" or "<+0545>-5:45" is not a zone name.
    if (plausible_zone(tz) && tz.find('/') != std::string_view::npos) return std::string(tz);
    // The only names from TZ accepted without a slash; anything else, such as "CET" or an empty
    // TZ, falls through to the files.
    if (tz == "UTC" || tz == "GMT") return std::string(tz);
  }
  if (auto text = read_small_file(etc_timezone)) {
    std::string name = trim_ascii(*text);
    // A slash is not required here. Text of several lines fails the check, as a newline is not an
    // accepted character, and the symlink is tried next.
    if (plausible_zone(name)) return name;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(etc_localtime, ec);
  if (!ec) {
    std::string s = target.string();
    auto at = s.find("zoneinfo/");
    // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Asia/Kathmandu" gives "Asia/Kathmandu".
    // Only the part after it is checked, so a relative target starting with ".." works too.
    if (at != std::string::npos && plausible_zone(s.substr(at + 9))) return s.substr(at + 9);
  }
  return std::nullopt;
}

std::optional<std::string> time_zone_name() {
  return time_zone_name_from(std::getenv("TZ"), "/etc/timezone", "/etc/localtime");
}

}  // namespace plat
