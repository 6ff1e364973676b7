#include "shell/storage/settings_store.hpp"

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

void settings_set(SettingsStore& store, const std::string& key, nlohmann::json value) {
  store.with_map([&](SettingsMap& map) { map[key] = std::move(value); });
  (void)settings_save(store);
}

void settings_remove(SettingsStore& store, const std::string& key) {
  store.with_map([&](SettingsMap& map) { map.erase(key); });
  (void)settings_save(store);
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
