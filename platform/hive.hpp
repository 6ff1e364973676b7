// The user's registry hive, stood in by one small JSON file: keys named by backslash paths
// ("Software\\Tolvik"), values by name ("" = the key's default value). Names compare
// without regard to ASCII case, as the registry's do. Every change is written atomically
// under a lock file, so other processes of the maker never see a torn file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace plat {

using HiveValue = std::variant<std::string, std::uint32_t>;

class Hive {
 public:
  explicit Hive(std::filesystem::path file);

  // The current user's hive: $XDG_CONFIG_HOME (or ~/.config) / "Tolvik" / "hkcu.json".
  static Hive user();
  const std::filesystem::path& file() const { return file_; }

  std::optional<HiveValue> read(std::string_view subkey, std::string_view name) const;
  // The value when it is a string; none when missing or of another type.
  std::optional<std::string> read_string(std::string_view subkey, std::string_view name) const;
  bool key_exists(std::string_view subkey) const;
  std::vector<std::string> value_names(std::string_view subkey) const;

  // Creating a value creates its key. Each fails with the reason.
  Status<> create_key(std::string_view subkey);
  Status<> write_string(std::string_view subkey, std::string_view name, std::string_view value);
  Status<> write_dword(std::string_view subkey, std::string_view name, std::uint32_t value);
  // Deleting what does not exist is not an error.
  Status<> delete_value(std::string_view subkey, std::string_view name);
  Status<> delete_key(std::string_view subkey);

 private:
  std::filesystem::path file_;
};

}  // namespace plat
