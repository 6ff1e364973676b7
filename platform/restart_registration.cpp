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

namespace plat {

namespace {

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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ::close(fd);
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
  std::ifstream in(*path);
  if (!in) return std::nullopt;  // nothing registered
  std::stringstream text;
  text << in.rdbuf();
  auto record = nlohmann::json::parse(text.str(), nullptr, false);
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
