// Reading the user's hive the way the shell's start-up does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvik {

// A string value of the user's hive (an empty value name reads the key's default value).
// None for a missing key or value, a value that is not a string, or one longer than 511
// UTF-16 units (it would not fit the 1,024-byte buffer). No trimming.
std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value_name);

}  // namespace tolvik
