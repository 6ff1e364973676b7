/*
 * Writes crash entries to log files that stay bounded in size. An entry is framed as one text by
 * crash_entry and then added by append_log_file, which moves an oversized log aside first.
 * Failures are swallowed, because callers are already handling a crash.
 */
#include "shell/crash/crash_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/regular_file.hpp"
#include "shell/log/clock.hpp"

namespace tolvik {
namespace fs = std::filesystem;

std::string crash_entry(std::uint64_t secs, std::string_view version, std::string_view description,
                        const std::vector<std::string>& lines) {
  std::string out = fmt::format("{} ({}) v{} {}\n", format_utc_time(secs), secs, version, description);
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  out += "---\n";
  return out;
}

std::string rotated_log_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    // Consumes all four characters at once, so the added ".old.log" is not scanned again:
    // "crash.log" becomes "crash.old.log".
    if (name.substr(i, 4) == ".log") {
      out += ".old.log";
      i += 4;
    } else {
      out += name[i++];
    }
  }
  return out;
}

void append_log_file(const fs::path& folder, std::string_view name, std::string_view text) {
  // Leaked on purpose: the panic hook and exit paths write here while statics are torn down.
  static auto* rotation = new std::mutex;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path path = folder / std::string(name);
  // Covers size check, rename and append together; otherwise two threads could both rotate, and
  // the second rename would replace the log just moved aside.
  std::lock_guard lock(*rotation);
  struct stat st {};
  // A file of exactly 524288 bytes is still appended to. The rename replaces an earlier old log,
  // so one old generation remains.
  if (stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kCrashLogRotateBytes) {
    (void)std::rename(path.c_str(), (folder / rotated_log_name(name)).c_str());
  }
  // O_NOFOLLOW refuses a symbolic link in the log's place, and a new file is readable by its owner
  // alone.
  auto opened = plat::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return;
  int fd = opened.value().get();
  (void)plat::write_fully(fd, text.data(), text.size());
  fsync(fd);
}

}  // namespace tolvik
