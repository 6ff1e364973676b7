// The settings map of "settings.json": text key -> JSON value, kept in byte order of the keys,
// saved whole on every change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/poison_mutex.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

// std::map with std::less: byte order of the keys (upper case before lower case).
using SettingsMap = nlohmann::json::object_t;

// Lock order: save_lock before map_lock. The map lock is never held during file I/O.
class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, SettingsMap map, std::optional<std::string> note = std::nullopt);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The note of the load at start (for the app log), if any.
  const std::optional<std::string>& note() const { return note_; }

  // Runs fn(map) under the map lock. Keep fn short: no I/O, no other lock.
  template <typename F>
  auto with_map(F&& fn) {
    auto guard = map_lock_.lock();
    return fn(map_);
  }

  // Takes the save lock, ignoring poison: a panic in an earlier save must not stop later ones.
  plat::PoisonMutex::Guard lock_save() { return save_lock_.lock_ignoring_poison(); }

 private:
  std::filesystem::path path_;
  std::optional<std::string> note_;
  plat::PoisonMutex map_lock_;
  plat::PoisonMutex save_lock_;
  SettingsMap map_;
};

// A copy of the value, or none when the key is absent. Map lock only for the lookup.
std::optional<nlohmann::json> settings_get(SettingsStore& store, const std::string& key);
// The value when it is a JSON text, else none.
std::optional<std::string> settings_get_string(SettingsStore& store, const std::string& key);
// Inserts or replaces, then saves. Memory and disk stay in step: on a failed save the old value
// (or its absence) is back and the error is returned, naming the file but not its folder. A
// value that the start-up reader would refuse (nested deeper than its limit, or making the file
// larger than its cap) is refused before anything changes. Save lock for the whole change.
// Durability::Soon for a save on the way to the first window (see write_file_atomic).
std::optional<std::string> settings_set(SettingsStore& store, const std::string& key, nlohmann::json value,
                                        Durability durability = Durability::Now);
// Removes the key (if present), then saves, also when it was absent; same rules.
std::optional<std::string> settings_remove(SettingsStore& store, const std::string& key);
// Save lock, copy under the map lock, write_json_pretty of the copy. Returns the write error for
// callers that care; the shell's own callers drop it.
std::optional<std::string> settings_save(SettingsStore& store);
// A copy of the whole map.
SettingsMap settings_snapshot(SettingsStore& store);

}  // namespace tolvik
