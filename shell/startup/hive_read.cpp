#include "shell/startup/hive_read.hpp"

#include "platform/hive.hpp"
#include "platform/text.hpp"

namespace tolvik {

std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value_name) {
  auto value = plat::Hive::user().read_string(subkey, value_name);
  // The registry reads into 1,024 bytes: 511 UTF-16 units and the terminating NUL.
  if (!value || plat::utf16_units(*value) > 511) return std::nullopt;
  return value;
}

}  // namespace tolvik
