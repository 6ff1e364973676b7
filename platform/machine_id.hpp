// The system's machine id: /etc/machine-id, one per installed system and the same for every
// user, the counterpart of the Windows machine id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace plat {

inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The id in path: 32 lower-case hexadecimal digits on the first line. None when the file is
// missing, not a regular file, or holds anything else (an image not yet booted leaves it empty
// or "uninitialized").
std::optional<std::string> read_machine_id(const std::filesystem::path& path = kMachineIdPath);

}  // namespace plat
