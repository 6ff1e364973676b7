// Loading settings.json and consent.json at start, with the backup beside each file: a damaged
// file is moved aside as stem.corrupt-<secs>.json and the backup takes its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/file_ops.hpp"
#include "shell/storage/settings_store.hpp"

namespace tolvik {

template <typename T>
struct ReadOutcome {
  ReadStatus status = ReadStatus::Missing;
  T value{};          // when Loaded
  std::string error;  // when Unreadable: why
};

// Missing = not found; any other read error, or content that is not one JSON object after
// strip_bom (white space around it allowed; duplicate keys and trailing text refused), is
// unreadable with the reader's description.
ReadOutcome<SettingsMap> read_settings_file(const std::filesystem::path& path);
// Same rules; the record rules of consent_from_json.
ReadOutcome<ConsentRecord> read_consent_file(const std::filesystem::path& path);

template <typename T>
struct Loaded {
  T value{};
  std::optional<std::string> note;  // one line for the app log ("data: {}")
};

// Moves a damaged file (or whatever stands at its path) aside as stem.corrupt-<secs>.json, or
// stem.corrupt-<secs>-<n>.json when that name is taken: an earlier copy is never replaced.
// Returns the name used, or the error text.
plat::Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::uint64_t secs);

// Clock for the corrupt-copy name; tests pass a fixed one.
using SecondsClock = std::function<std::uint64_t()>;

// settings.json: empty map when neither the file nor settings.bak.json loads.
Loaded<SettingsMap> load_settings_with_backup(const std::filesystem::path& path, SecondsClock now = {});
// consent.json: no record when neither the file nor consent.bak.json loads.
Loaded<std::optional<ConsentRecord>> load_consent_with_backup(const std::filesystem::path& path, SecondsClock now = {});

}  // namespace tolvik
