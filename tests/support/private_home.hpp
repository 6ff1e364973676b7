// A whole-program run's own home: the folders it keeps to itself and the environment naming them.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// HOME, the XDG folders and TMPDIR below root, and a runtime folder only its owner may enter.
inline void make_private_home(const std::filesystem::path& root) {
  for (const char* sub : {"home", "config", "data", "state", "cache", "tmp", "run"})
    std::filesystem::create_directories(root / sub);
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// The environment that points a program at root's folders (compositing off, as in every test run),
// followed by the caller's own settings.
inline EnvList private_home_env(const std::filesystem::path& root,
                                std::initializer_list<EnvList::value_type> more = {}) {
  EnvList env = {{"HOME", (root / "home").string()},
                 {"XDG_CONFIG_HOME", (root / "config").string()},
                 {"XDG_DATA_HOME", (root / "data").string()},
                 {"XDG_STATE_HOME", (root / "state").string()},
                 {"XDG_CACHE_HOME", (root / "cache").string()},
                 {"TMPDIR", (root / "tmp").string()},
                 {"XDG_RUNTIME_DIR", (root / "run").string()},
                 {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  env.insert(env.end(), more);
  return env;
}

}  // namespace kvtest
