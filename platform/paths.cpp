/*
 * Works out the per-user folders from environment variables with fallbacks, and checks owner and
 * mode where a folder must be private. The config and data folders fall back to places under the
 * home folder. runtime_dir and private_dir try the same two private folders in opposite order.
 * Nothing is cached, so a changed variable shows at the next call, and only private_temp_dir
 * creates anything.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace plat {
namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as absent.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> under_home(const char* relative) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / relative;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so result must be tested too. The
  // strings it finds live in buffer, which is why the path is copied out.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> roaming_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  return under_home(".config");
}

std::optional<fs::path> local_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  return under_home(".local/share");
}

fs::path temp_dir() {
  if (auto dir = absolute_env("TMPDIR")) return *dir;
  return fs::path("/tmp");
}

Result<fs::path> private_temp_dir() {
  const uid_t uid = getuid();
  fs::path dir = temp_dir() / fmt::format("tolvik-{}", uid);
  auto fail = [&](const std::string& why) -> Result<fs::path> {
    return plat::fail(fmt::format("{}: {}", dir.string(), why));
  };
  // An existing entry is not an error yet; the checks below decide whether it will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  // Open without following a symlink, then check what was opened: another user may have planted
  // the name in a shared temporary folder.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may change errno, so the reason is saved first.
    int err = errno;
    close(fd);
    return fail(std::strerror(err));
  }
  if (st.st_uid != uid) {
    close(fd);
    return fail("owned by another user");
  }
  // Mode 0755 leaves 0055 under the mask and is tightened; 0700 leaves 0 and is not touched.
  // fchmod acts on the folder that was opened and checked, whatever the name points to by now.
  if ((st.st_mode & 0077) != 0 && fchmod(fd, 0700) != 0) {
    int err = errno;
    close(fd);
    return fail(std::strerror(err));
  }
  close(fd);
  return dir;
}

std::optional<fs::path> xdg_runtime_dir() {
  auto dir = absolute_env("XDG_RUNTIME_DIR");
  if (!dir) return std::nullopt;
  struct stat st {};
  // Unlike private_temp_dir, this repairs nothing: a folder with mode 0750 is refused.
  if (lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return std::nullopt;
  return dir;
}

Result<fs::path> runtime_dir() {
  if (auto dir = xdg_runtime_dir()) return *dir;
  return private_temp_dir();
}

std::optional<fs::path> private_dir() {
  if (auto dir = private_temp_dir()) return *dir;
  return xdg_runtime_dir();
}

fs::path nowhere_dir() { return "/dev/null/tolvik"; }

std::optional<fs::path> maker_shared_dir() {
  auto local = local_dir();
  if (!local) return std::nullopt;
  return *local / "Tolvik";
}

}  // namespace plat
