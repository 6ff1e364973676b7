#include "platform/restart_registration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/flush_queue.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

namespace plat {

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

std::optional<std::filesystem::path> state_home() {
  const char* env = std::getenv("XDG_STATE_HOME");
  if (env != nullptr && env[0] == '/') return std::filesystem::path(env);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state";
}

std::string executable_stem() {
  std::filesystem::path exe = current_executable();
  auto stem = exe.stem().string();
  return stem.empty() ? "app" : stem;
}

// The record is written at every start on the way to the first window: it is in place before
// this returns (a crash of the app right after finds it), and its flush follows off this thread.
std::optional<std::string> write_whole(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto tmp = path;
  tmp += ".tmp";
  bool ok = false;
  int err = 0;
  {
    auto opened = open_regular_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened.ok()) return opened.error().text;
    int fd = opened.value().get();
    ok = write_fully(fd, text.data(), text.size());
    err = errno;
  }
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return std::strerror(err);
  }
  flush_later(path);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> restart_record_path() {
  auto base = state_home();
  if (!base) return std::nullopt;
  return *base / "tolvik" / ("restart-" + executable_stem() + ".json");
}

std::optional<std::string> register_application_restart(const std::string& command_line, std::uint32_t flags) {
  auto path = restart_record_path();
  if (!path) return std::string("no folder for the restart record (HOME is not set)");
  nlohmann::ordered_json record = {{"pid", static_cast<std::uint32_t>(::getpid())},
                                   {"executable", current_executable()},
                                   {"command_line", command_line},
                                   {"flags", flags}};
  return write_whole(*path, record.dump(2));
}

std::optional<std::string> unregister_application_restart() {
  auto path = restart_record_path();
  if (!path) return std::nullopt;
  auto text = read_regular_file(*path, kMaxRecordBytes);
  if (!text.ok()) return std::nullopt;  // nothing registered
  auto record = nlohmann::json::parse(text.value(), nullptr, false);
  // Another running copy's registration is not ours to withdraw; that of a process that has
  // ended is (on Windows it would have gone with that process).
  if (record.is_object() && record.contains("pid") && record["pid"].is_number_unsigned()) {
    auto pid = record["pid"].get<std::uint64_t>();
    bool other_alive = pid != static_cast<std::uint64_t>(::getpid()) && pid <= 0x7fffffff &&
                       (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    if (other_alive) return std::nullopt;
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
  return std::nullopt;
}

}  // namespace plat
