// powercfg /batteryreport /xml /output <file>: writes the battery report XML for the batteries
// of this machine. Exits 1 without writing anything when there is no battery to report on.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/battery/report_xml.hpp"
#include "platform/battery/sysfs_battery.hpp"

namespace {

// Matches "/name" or "-name" without regard to ASCII case, so "/XML" and "-xml" both match "xml".
// Only the argument is lowered, so `name` must be passed in lower case. The length check comes
// first and keeps arg[0] from being read on an empty argument.
bool is_option(std::string_view arg, std::string_view name) {
  if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = arg[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: powercfg /batteryreport /xml [/output <file>]\n");
  return 2;
}

bool write_all(const std::string& path, const std::string& text) {
  // Written beside the target and renamed over it, so a reader never sees half a report.
  const std::string tmp = path + ".part";
  // O_TRUNC discards what an interrupted run may have left under this name, O_NOFOLLOW refuses a
  // symbolic link in its place, and a newly created file is readable by its owner only.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    // write() may take fewer bytes than asked for, so the loop continues from the new offset.
    off += static_cast<std::size_t>(n);
  }
  // The order matters: the data is flushed to disk before the rename, so the final name doesn't
  // come to point at contents that a crash could still lose.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Exit codes: 0 for a saved report, 1 when there is no battery or the file can't be written, 2 for
// a wrong command line. An "/output" without a value after it ends in the usage text.
int main(int argc, char** argv) {
  bool report = false, xml = false;
  std::string output = "battery-report.xml";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (is_option(a, "batteryreport")) report = true;
    else if (is_option(a, "xml")) xml = true;
    else if (is_option(a, "output") && i + 1 < argc) output = argv[++i];
    else return usage();
  }
  if (!report) return usage();
  if (!xml) {
    std::fprintf(stderr, "powercfg: only the XML form of the battery report is available\n");
    return 2;
  }

  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2.
  const std::chrono::year_month_day today{std::chrono::year{tm.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  plat::battery::SysfsBatterySource source;
  const auto text = plat::battery::battery_report_xml(source, today);
  if (!text) {
    std::fprintf(stderr, "powercfg: no battery found on this machine\n");
    return 1;
  }
  if (!write_all(output, *text)) {
    std::fprintf(stderr, "powercfg: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("Battery life report saved to %s\n", output.c_str());
  return 0;
}
