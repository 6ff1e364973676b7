#include "shell/storage/file_ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/flush_queue.hpp"
#include "platform/regular_file.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace tolvik {
namespace fs = std::filesystem;

namespace {

// The folder part and the file name of a path, the way the shell's stem rule sees them: trailing
// "/" and "/." are ignored, and "..", "." or an empty name mean there is no file name.
struct NameSplit {
  std::string folder;  // including its trailing "/" when there is one
  std::optional<std::string> name;
};

NameSplit split_name(const fs::path& path) {
  std::string s = path.string();
  std::string trimmed = s;
  for (;;) {
    if (trimmed.size() > 1 && trimmed.back() == '/') {
      trimmed.pop_back();
    } else if (trimmed.size() > 2 && trimmed.ends_with("/.")) {
      trimmed.resize(trimmed.size() - 2);
    } else {
      break;
    }
  }
  auto slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string folder = slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
  if (name.empty() || name == "." || name == "..") {
    std::string whole = s;
    if (!whole.empty() && whole.back() != '/') whole.push_back('/');
    return {whole, std::nullopt};
  }
  return {folder, name};
}

std::string stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string errno_text(int err) { return std::strerror(err); }

// One mutex per temporary file, so that threads of this process never share one.
std::shared_ptr<std::mutex> path_mutex(const fs::path& path) {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static std::mutex registry_lock;
  static auto& registry = *new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::lock_guard lock(registry_lock);
  auto& slot = registry[path.lexically_normal().string()];
  auto existing = slot.lock();
  if (existing) return existing;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  if (registry.size() > 256) {
    for (auto it = registry.begin(); it != registry.end();) {
      it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
  }
  return created;
}

// Opens tmp locked for this writer. Another process may have renamed the file we locked into
// place between our open and our lock; then the lock is on the published file, so start over.
plat::Result<int> open_locked_tmp(const fs::path& tmp) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto created = plat::open_regular_file(tmp, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!created.ok()) {
      return plat::fail(fmt::format("couldn't create {}: {}", file_name_lossy(tmp), created.error().text));
    }
    int fd = created.value().release();
    if (flock(fd, LOCK_EX) != 0) {
      auto error = fmt::format("couldn't lock {}: {}", file_name_lossy(tmp), errno_text(errno));
      ::close(fd);
      return plat::fail(std::move(error));
    }
    struct stat opened {
    }, named{};
    if (fstat(fd, &opened) == 0 && lstat(tmp.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return plat::fail(fmt::format("couldn't create {}: not a regular file", file_name_lossy(tmp)));
      }
      return fd;
    }
    ::close(fd);
  }
  return plat::fail(fmt::format("couldn't create {}: it keeps being replaced", file_name_lossy(tmp)));
}

}  // namespace

std::string_view strip_bom(std::string_view bytes) {
  if (auto stripped = strip_bom_bytes(bytes)) return *stripped;
  return bytes;
}

std::optional<std::string_view> strip_bom_bytes(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  return std::nullopt;
}

fs::path sibling_path(const fs::path& path, std::string_view suffix) {
  NameSplit split = split_name(path);
  std::string stem = split.name ? plat::utf8_lossy(stem_of(*split.name), plat::InvalidUtf8::EachByte) : std::string();
  if (stem.empty()) stem = "settings";
  return fs::path(split.folder + stem + std::string(suffix));
}

std::string file_name_lossy(const fs::path& path) {
  NameSplit split = split_name(path);
  return split.name ? plat::utf8_lossy(*split.name, plat::InvalidUtf8::EachByte) : std::string();
}

std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view bytes, Durability durability) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fmt::format("couldn't create the folder {}: {}", file_name_lossy(parent), ec.message());
  }
  fs::path tmp = sibling_path(path, ".tmp");
  // Keyed by the temporary file: two targets with one stem (report.json, report.xml) share it.
  auto in_process = path_mutex(tmp);
  std::lock_guard lock(*in_process);

  auto locked = open_locked_tmp(tmp);
  if (!locked) return locked.error();
  const int fd = *locked;
  std::string error;
  auto fail = [&](const char* what) {
    error = fmt::format("couldn't {} {}: {}", what, file_name_lossy(tmp), errno_text(errno));
    ::close(fd);
    return error;
  };
  if (ftruncate(fd, 0) != 0) return fail("truncate");
  if (!plat::write_fully(fd, bytes.data(), bytes.size())) return fail("write");
  if (durability == Durability::Now && fsync(fd) != 0) return fail("flush");
  // Renamed while still locked, so a second writer cannot truncate it between our write and the
  // rename; it then finds a new .tmp and starts over.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = fmt::format("couldn't replace {}: {}", file_name_lossy(path), errno_text(errno));
    ::close(fd);
    return error;
  }
  ::close(fd);
  if (durability == Durability::Soon) {
    plat::flush_later(path);
    return std::nullopt;
  }
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::variant<WriteOutcome, std::string> write_file_if_changed(const fs::path& path, std::string_view bytes,
                                                              Durability durability) {
  auto current = read_file_bytes(path, bytes.size() + 1);
  if (current.status == ReadStatus::Loaded && current.bytes == bytes) return WriteOutcome::Unchanged;
  if (auto error = write_file_atomic(path, bytes, durability)) return *error;
  return WriteOutcome::Written;
}

namespace {

template <typename Json>
std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string pretty_json(const nlohmann::json& value) { return dump_pretty(value); }
std::string pretty_json(const nlohmann::ordered_json& value) { return dump_pretty(value); }

std::optional<std::string> write_json_pretty(const fs::path& path, const nlohmann::json& value) {
  return write_file_atomic(path, pretty_json(value));
}
std::optional<std::string> write_json_pretty(const fs::path& path, const nlohmann::ordered_json& value) {
  return write_file_atomic(path, pretty_json(value));
}

FileBytes read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  FileBytes out;
  auto read = plat::read_regular_file(path, max_bytes);
  if (!read.ok()) {
    const plat::OpenError& error = read.error();
    if (error.code == ENOENT) return out;
    out.status = ReadStatus::Unreadable;
    out.error = error.text;
    // Not a regular file, or over the limit: reading it again would never work.
    out.unusable = error.code == EINVAL || error.code == EFBIG;
    return out;
  }
  out.status = ReadStatus::Loaded;
  out.bytes = std::move(read.value());
  return out;
}

}  // namespace tolvik
