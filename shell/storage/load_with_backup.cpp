/*
 * Loads a JSON file at start and falls back to the backup beside it, with one routine for both
 * settings and consent. A file that loads also refreshes a missing or differing backup. One that
 * doesn't parse or breaks the record rules is moved aside before the backup is read, and the
 * backup's value is written back only if that move worked. What happened goes into the note
 * returned with the value.
 */
#include "shell/storage/load_with_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/strict_json.hpp"
#include "shell/log/clock.hpp"

namespace tolvik {
namespace fs = std::filesystem;

namespace {

// Parses the file as one JSON value; fills status/error of out and returns the value when loaded.
template <typename T>
std::optional<nlohmann::json> read_json(const fs::path& path, ReadOutcome<T>& out) {
  FileBytes file = read_file_bytes(path);
  out.status = file.status;
  if (file.status != ReadStatus::Loaded) {
    out.error = file.error;
    return std::nullopt;
  }
  auto value = plat::parse_json_strict(strip_bom(file.bytes));
  if (!value) {
    out.status = ReadStatus::Unreadable;
    out.error = value.error();
    return std::nullopt;
  }
  return std::move(*value);
}

// lstat doesn't follow links, so a symbolic link counts as an entry even when its target is gone.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// T and the reader's value type may differ: for consent the reader yields a plain record while T
// is an optional, so T{} means no record.
template <typename T, typename Reader, typename Writer>
Loaded<T> load_impl(const fs::path& path, Reader read, Writer write_back, const SecondsClock& now) {
  using Outcome = decltype(read(path));
  const fs::path bak = sibling_path(path, ".bak.json");
  Outcome first = read(path);

  if (first.status == ReadStatus::Loaded) {
    // The raw bytes are compared and copied, not the parsed value, so formatting carries over and
    // an identical backup isn't written again.
    FileBytes current = read_file_bytes(path);
    FileBytes backup = read_file_bytes(bak);
    if (current.status == ReadStatus::Loaded &&
        (backup.status != ReadStatus::Loaded || backup.bytes != current.bytes)) {
      FileBytes again = read_file_bytes(path);
      // A copy of a file already on disk: its flush need not hold the start back.
      if (again.status == ReadStatus::Loaded) (void)write_file_atomic(bak, again.bytes, Durability::Soon);
    }
    return {T(std::move(first.value)), std::nullopt};
  }

  std::optional<std::string> note;
  bool may_restore = true;
  if (first.status == ReadStatus::Unreadable) {
    // An empty SecondsClock tests false and the system time is used.
    std::uint64_t secs = now ? now() : now_unix_secs();
    auto kept = move_aside(path, secs);
    if (kept) {
      note =
          fmt::format("{} was unreadable ({}); kept as {}", file_name_lossy(path), first.error, file_name_lossy(*kept));
    } else {
      // The damaged file is still the only copy of what it holds: never write over it.
      note = fmt::format("{} was unreadable ({}); couldn't move it aside ({})", file_name_lossy(path), first.error,
                         kept.error());
      may_restore = false;
    }
  }

  Outcome second = read(bak);
  // With no usable backup the note still tells of a damaged file; when both files are simply
  // missing there is no note.
  if (second.status != ReadStatus::Loaded) return {T{}, note};

  if (first.status == ReadStatus::Unreadable) {
    if (may_restore) {
      write_back(path, second.value);
      note = fmt::format("{}; restored from {}", *note, file_name_lossy(bak));
    } else {
      note = fmt::format("{}; using {} for this run", *note, file_name_lossy(bak));
    }
  } else {
    // A link to a missing target reads as missing but still has an entry; it is left alone,
    // because the atomic write would rename over it.
    if (!entry_exists(path)) write_back(path, second.value);
    note = fmt::format("{} was missing; restored from {}", file_name_lossy(path), file_name_lossy(bak));
  }
  return {T(std::move(second.value)), note};
}

}  // namespace

plat::Result<fs::path> move_aside(const fs::path& path, std::uint64_t secs) {
  std::string base = fmt::format(".corrupt-{}", secs);
  for (int n = 1; n < 100; ++n) {
    // For settings.json and secs 1700 the names tried are settings.corrupt-1700.json, then
    // settings.corrupt-1700-2.json, and so on up to -99.
    fs::path target = sibling_path(path, n == 1 ? base + ".json" : fmt::format("{}-{}.json", base, n));
    // RENAME_NOREPLACE makes the test for a taken name and the rename one step.
    int rc = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // File systems without RENAME_NOREPLACE.
      if (entry_exists(target)) continue;
      rc = std::rename(path.c_str(), target.c_str());
    }
    if (rc == 0) return target;
    // Only a taken name leads to the next number; another error would meet every name alike and
    // ends the search.
    if (errno == EEXIST) continue;
    return plat::fail(std::string(std::strerror(errno)));
  }
  return plat::fail(std::string("too many damaged copies"));
}

ReadOutcome<SettingsMap> read_settings_file(const fs::path& path) {
  ReadOutcome<SettingsMap> out;
  auto value = read_json(path, out);
  if (!value) return out;
  if (!value->is_object()) {
    out.status = ReadStatus::Unreadable;
    out.error = fmt::format("expected a JSON object, found {}", value->type_name());
    return out;
  }
  // get_ptr gives null for any other type, so this relies on the is_object check above.
  out.value = std::move(*value->get_ptr<nlohmann::json::object_t*>());
  return out;
}

ReadOutcome<ConsentRecord> read_consent_file(const fs::path& path) {
  ReadOutcome<ConsentRecord> out;
  auto value = read_json(path, out);
  if (!value) return out;
  auto record = consent_from_json(*value);
  // Valid JSON that isn't a valid record counts as unreadable too, so the loader moves it aside
  // and turns to the backup.
  if (!record) {
    out.status = ReadStatus::Unreadable;
    out.error = record.error();
    return out;
  }
  out.value = std::move(*record);
  return out;
}

// A failed write-back is ignored: the value from the backup is returned all the same.
Loaded<SettingsMap> load_settings_with_backup(const fs::path& path, SecondsClock now) {
  return load_impl<SettingsMap>(
      path, read_settings_file,
      [](const fs::path& p, const SettingsMap& map) { (void)write_json_pretty(p, nlohmann::json(map)); }, now);
}

Loaded<std::optional<ConsentRecord>> load_consent_with_backup(const fs::path& path, SecondsClock now) {
  return load_impl<std::optional<ConsentRecord>>(
      path, read_consent_file, [](const fs::path& p, const ConsentRecord& r) { (void)write_consent_file(p, r); }, now);
}

}  // namespace tolvik
