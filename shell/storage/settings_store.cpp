/*
 * Reads and changes the in-memory settings map and writes it out whole as JSON. Reads hold the map
 * lock only while they copy a value. A set or a remove holds the save lock from edit to finished
 * write, but the map lock only while it edits and copies the map. The edit is therefore visible to
 * readers before the write ends, and a failed write takes it back.
 */
#include "shell/storage/settings_store.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

SettingsStore::SettingsStore(std::filesystem::path path, SettingsMap map, std::optional<std::string> note)
    : path_(std::move(path)), note_(std::move(note)), map_(std::move(map)) {}

std::optional<nlohmann::json> settings_get(SettingsStore& store, const std::string& key) {
  return store.with_map([&](SettingsMap& map) -> std::optional<nlohmann::json> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> settings_get_string(SettingsStore& store, const std::string& key) {
  auto value = settings_get(store, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

namespace {

// True when value nests deeper than max_depth containers; iterative, as a hostile value may nest
// far deeper than the stack allows.
bool nested_deeper_than(const nlohmann::json& value, int max_depth) {
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // A scalar adds no level, {} adds one and [[1]] two. With max_depth 1, the inner array of
    // [[1]] is popped with depth 1, and 1 + 1 > 1 returns true.
    if (depth + 1 > max_depth) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::optional<std::string> change_and_save(SettingsStore& store, const std::string& key,
                                           std::optional<nlohmann::json> value, Durability durability) {
  const std::string file = file_name_lossy(store.path());
  // The map itself is one level of the file.
  if (value && nested_deeper_than(*value, plat::kMaxJsonDepth - 1))
    return fmt::format("couldn't save {}: the value nests too deeply", file);
  // Held until return, so no other set or remove can come between the edit and a restore that
  // would overwrite it with an older value.
  auto save = store.lock_save();
  std::optional<nlohmann::json> before;
  nlohmann::json copy = store.with_map([&](SettingsMap& map) {
    // Left empty when the key was absent, which is how restore knows to erase the key instead of
    // putting a value back.
    if (auto it = map.find(key); it != map.end()) before = it->second;
    // An optional that holds JSON null stores null; only an empty optional erases.
    if (value) map[key] = *value;
    else map.erase(key);
    return nlohmann::json(map);
  });
  // Moves the old value out, so it may run only once; both failing paths return right after it.
  auto restore = [&] {
    store.with_map([&](SettingsMap& map) {
      if (before) map[key] = std::move(*before);
      else map.erase(key);
    });
  };
  std::string text = pretty_json(copy);
  // Measured before the write, so a refused change leaves the file as it was. A text of exactly
  // the limit still passes.
  if (text.size() > kMaxStoredFileBytes) {
    restore();
    return fmt::format("couldn't save {}: it would be larger than {} bytes", file, kMaxStoredFileBytes);
  }
  if (auto error = write_file_atomic(store.path(), text, durability)) {
    restore();
    return error;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settings_set(SettingsStore& store, const std::string& key, nlohmann::json value,
                                        Durability durability) {
  return change_and_save(store, key, std::move(value), durability);
}

std::optional<std::string> settings_remove(SettingsStore& store, const std::string& key) {
  return change_and_save(store, key, std::nullopt, Durability::Now);
}

std::optional<std::string> settings_save(SettingsStore& store) {
  auto save = store.lock_save();
  // The copy is taken after the previous save ended, so the last save holds every earlier value.
  nlohmann::json copy = store.with_map([](SettingsMap& map) { return nlohmann::json(map); });
  return write_json_pretty(store.path(), copy);
}

SettingsMap settings_snapshot(SettingsStore& store) {
  return store.with_map([](SettingsMap& map) { return map; });
}

}  // namespace tolvik
