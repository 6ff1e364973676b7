// A whole-program run's own home: the folders it keeps to itself and the environment naming them.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Makes each folder below root, open to its owner only, and names it in the environment.
inline EnvList private_folders(const std::filesystem::path& root,
                               std::initializer_list<std::pair<const char*, const char*>> folders) {
  EnvList env;
  for (const auto& [name, sub] : folders) {
    const std::filesystem::path folder = root / sub;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    env.emplace_back(name, folder.string());
  }
  return env;
}

// HOME, the XDG folders, TMPDIR and the runtime folder side by side below root (compositing off, as in
// every whole-program test), followed by the caller's own settings.
inline EnvList private_home_env(const std::filesystem::path& root,
                                std::initializer_list<EnvList::value_type> more = {}) {
  EnvList env = private_folders(root, {{"HOME", "home"},
                                       {"XDG_CONFIG_HOME", "config"},
                                       {"XDG_DATA_HOME", "data"},
                                       {"XDG_STATE_HOME", "state"},
                                       {"XDG_CACHE_HOME", "cache"},
                                       {"TMPDIR", "tmp"},
                                       {"XDG_RUNTIME_DIR", "run"}});
  env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  env.insert(env.end(), more);
  return env;
}

// The same folders, for a test that fills them before it starts the program.
inline void make_private_home(const std::filesystem::path& root) { private_home_env(root); }

}  // namespace kvtest
