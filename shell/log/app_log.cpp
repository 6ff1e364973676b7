#include "shell/log/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/regular_file.hpp"
#include "shell/log/clock.hpp"
#include "shell/log/stderr_log.hpp"

namespace tolvik {
namespace fs = std::filesystem;

namespace {

// One lock for the size check, the rotation and the write: two threads rotating at once would
// otherwise move a fresh app.log over the one just rotated and lose it.
std::mutex& log_mutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may log while the process ends
  return *m;
}

std::mutex& folder_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::optional<fs::path>& folder_slot() {
  static auto* slot = new std::optional<fs::path>;
  return *slot;
}

}  // namespace

void log_line_at(const fs::path& data_folder, std::uint64_t secs, std::string_view message) {
  const fs::path path = data_folder / "app.log";
  const std::string line = fmt::format("{} {}\n", secs, message);
  std::lock_guard lock(log_mutex());
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kAppLogRotateBytes) {
    (void)std::rename(path.c_str(), (data_folder / "app.old.log").c_str());
  }
  auto opened = plat::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  // Without a usable app.log (no data folder, or something else in its place) the line still
  // reaches someone: standard error.
  int fd = opened.ok() ? opened.value().get() : STDERR_FILENO;
  (void)plat::write_fully(fd, line.data(), line.size());
}

void log_line(const fs::path& data_folder, std::string_view message) {
  log_line_at(data_folder, now_unix_secs(), message);
}

void set_app_log_folder(const fs::path& data_folder) {
  std::lock_guard lock(folder_mutex());
  folder_slot() = data_folder;
}

void clear_app_log_folder() {
  std::lock_guard lock(folder_mutex());
  folder_slot().reset();
}

std::optional<fs::path> app_log_folder() {
  std::lock_guard lock(folder_mutex());
  return folder_slot();
}

void log_line(std::string_view message) {
  if (auto folder = app_log_folder()) log_line(*folder, message);
  // The app logs all along its run: a fair moment to keep stderr.log within its limit too.
  rotate_stderr_log_if_large();
}

}  // namespace tolvik
