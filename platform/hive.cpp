/*
 * Keeps keys and values in one JSON object whose members are whole key paths, not nested levels,
 * each holding an object of values. Reads load the file afresh and take no lock, since a rename
 * shows them either the old or the new content. Changes go through modify(), which locks, loads,
 * runs a callback on the parsed tree and writes the result back if the callback reports a change.
 * Nothing is cached between calls, so changes by other processes are seen at the next one.
 */
#include "platform/hive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "platform/regular_file.hpp"

namespace plat {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Folds A to Z alone, whatever the locale, so the bytes of UTF-8 names pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips backslashes at both ends, so "\Software\Tolvik\" and "Software\Tolvik" name the same key.
// Inner ones stay, as they separate the levels.
std::string normalize_key(std::string_view subkey) {
  while (!subkey.empty() && subkey.front() == '\\') subkey.remove_prefix(1);
  while (!subkey.empty() && subkey.back() == '\\') subkey.remove_suffix(1);
  return std::string(subkey);
}

// The member of obj whose name equals name without regard to ASCII case.
json::iterator find_ci(json& obj, std::string_view name) {
  std::string want = lower_ascii(name);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lower_ascii(it.key()) == want) return it;
  return obj.end();
}

enum class LoadResult { Ok, Missing, Damaged };

// The same cap as the shell's other readers: the hive is small, and anything that big is not ours.
constexpr std::size_t kMaxHiveBytes = 16 * 1024 * 1024;

// On any result but Ok, out is an empty object, so a caller may go on to build a new hive from it.
LoadResult load(const fs::path& file, json& out) {
  auto text = read_regular_file(file, kMaxHiveBytes);
  if (!text.ok()) {
    const plat::OpenError& error = text.error();
    out = json::object();
    return error.code == ENOENT ? LoadResult::Missing : LoadResult::Damaged;
  }
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // catches.
  json parsed = json::parse(text.value(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    out = json::object();
    return LoadResult::Damaged;
  }
  // One member that is not an object condemns the whole file; later code can then iterate and
  // index any key without checking its type.
  for (auto& [key, values] : parsed.items())
    if (!values.is_object()) {
      out = json::object();
      return LoadResult::Damaged;
    }
  out = std::move(parsed);
  return LoadResult::Ok;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes a sibling ".tmp" and renames it over the hive. The fixed temporary name relies on the
// caller holding the lock; two writers at once would share it.
Status<> write_atomic(const fs::path& file, const std::string& text) {
  fs::path tmp = file;
  tmp += ".tmp";
  auto opened = open_regular_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened.ok()) return fail("cannot create " + tmp.string() + ": " + opened.error().text);
  int fd = opened.value().release();
  if (!write_fully(fd, text.data(), text.size())) {
    // The message is built before close and unlink, which may overwrite errno.
    auto err = errno_text("cannot write " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  // The data must reach the disk before the rename, or a machine crash could leave the new name on
  // an empty file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = errno_text("cannot flush " + tmp.string());
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    auto err = errno_text("cannot replace " + file.string());
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  // The rename itself lives in the folder, so that is flushed too. By now the new content is in
  // place, and a failure here is not reported.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return kOk;
}

// Read, change and write the hive under an exclusive lock, so that concurrent writers in
// other processes never lose each other's changes.
template <typename F>
Status<> modify(const fs::path& file, F&& change) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  // The lock is on a separate file because write_atomic replaces the hive: a lock on the hive
  // would stay with the old inode while the next writer locked the new one.
  fs::path lock_path = file;
  lock_path += ".lock";
  auto opened = open_regular_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return fail("cannot open " + lock_path.string() + ": " + opened.error().text);
  int lock = opened.value().release();
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  json root;
  if (load(file, root) == LoadResult::Damaged) {
    // Keep the damaged file aside rather than overwrite what it may still hold.
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(std::time(nullptr));
    fs::rename(file, aside, ec);
  }
  Status<> result = kOk;
  // A callback returning false leaves the file unwritten. Closing the descriptor below drops the
  // lock, after the rename, so the next writer loads the finished result.
  if (change(root)) result = write_atomic(file, root.dump(2));
  ::close(lock);
  return result;
}

}  // namespace

Hive::Hive(std::filesystem::path file) : file_(std::move(file)) {}

Hive Hive::user() {
  auto roaming = roaming_dir();
  // Never the shared temporary folder: a hive another user planted there would be read as ours.
  fs::path base = roaming ? *roaming : private_dir().value_or(nowhere_dir());
  return Hive(base / "Tolvik" / "hkcu.json");
}

std::optional<HiveValue> Hive::read(std::string_view subkey, std::string_view name) const {
  json root;
  if (load(file_, root) != LoadResult::Ok) return std::nullopt;
  auto key = find_ci(root, normalize_key(subkey));
  if (key == root.end()) return std::nullopt;
  auto value = find_ci(*key, name);
  if (value == key->end()) return std::nullopt;
  // JSON types stand for the value types: a string, or an unsigned number up to 0xFFFFFFFF. A
  // negative number, 4294967296 or a boolean reads as no value.
  if (value->is_string()) return HiveValue(value->get<std::string>());
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 0xFFFFFFFFu)
    return HiveValue(static_cast<std::uint32_t>(value->get<std::uint64_t>()));
  return std::nullopt;
}

std::optional<std::string> Hive::read_string(std::string_view subkey, std::string_view name) const {
  auto v = read(subkey, name);
  if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

bool Hive::key_exists(std::string_view subkey) const {
  json root;
  if (load(file_, root) != LoadResult::Ok) return false;
  // A key exists when it or one of its subkeys was created, as in the registry.
  std::string want = lower_ascii(normalize_key(subkey));
  for (auto it = root.begin(); it != root.end(); ++it) {
    std::string name = lower_ascii(it.key());
    if (name == want || name.rfind(want + "\\", 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> Hive::value_names(std::string_view subkey) const {
  std::vector<std::string> names;
  json root;
  if (load(file_, root) != LoadResult::Ok) return names;
  auto key = find_ci(root, normalize_key(subkey));
  if (key == root.end()) return names;
  for (auto it = key->begin(); it != key->end(); ++it) names.push_back(it.key());
  return names;
}

namespace {
// Returns the existing key under whatever case it was first written in, or adds an empty one.
// Adding the name directly could leave two keys differing only in case, of which find_ci would see
// just the first.
json& key_for_write(json& root, const std::string& subkey) {
  auto it = find_ci(root, subkey);
  if (it != root.end()) return *it;
  return root[subkey] = json::object();
}

// Overwrites in place, so a value keeps its first spelling even when its type changes.
void put(json& key, std::string_view name, json value) {
  auto it = find_ci(key, name);
  if (it != key.end()) *it = std::move(value);
  else key[std::string(name)] = std::move(value);
}
}  // namespace

Status<> Hive::create_key(std::string_view subkey) {
  std::string k = normalize_key(subkey);
  return modify(file_, [&](json& root) {
    // An existing key keeps its values, and the file is not rewritten.
    if (find_ci(root, k) != root.end()) return false;
    key_for_write(root, k);
    return true;
  });
}

Status<> Hive::write_string(std::string_view subkey, std::string_view name, std::string_view value) {
  std::string k = normalize_key(subkey);
  return modify(file_, [&](json& root) {
    put(key_for_write(root, k), name, json(std::string(value)));
    return true;
  });
}

Status<> Hive::write_dword(std::string_view subkey, std::string_view name, std::uint32_t value) {
  std::string k = normalize_key(subkey);
  return modify(file_, [&](json& root) {
    put(key_for_write(root, k), name, json(value));
    return true;
  });
}

Status<> Hive::delete_value(std::string_view subkey, std::string_view name) {
  std::string k = normalize_key(subkey);
  return modify(file_, [&](json& root) {
    auto key = find_ci(root, k);
    if (key == root.end()) return false;
    auto value = find_ci(*key, name);
    if (value == key->end()) return false;
    key->erase(value);
    return true;
  });
}

Status<> Hive::delete_key(std::string_view subkey) {
  std::string k = normalize_key(subkey);
  std::string prefix = lower_ascii(k) + "\\";
  return modify(file_, [&](json& root) {
    bool changed = false;
    // A key goes with its subkeys, as in the registry.
    for (auto it = root.begin(); it != root.end();) {
      std::string name = lower_ascii(it.key());
      if (name == lower_ascii(k) || name.rfind(prefix, 0) == 0) {
        // erase returns the next member, so the loop advances by hand only when nothing was
        // removed.
        it = root.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  });
}

}  // namespace plat
