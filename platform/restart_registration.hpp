// Restart registration stands in as a record file: it says which command line should bring
// the app back after a crash or hang. Nothing on this desktop restarts the app by itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace plat {

inline constexpr std::uint32_t kRestartNoReboot = 8;

// $XDG_STATE_HOME (else ~/.local/state) / "tolvik" / "restart-<executable stem>.json".
std::optional<std::filesystem::path> restart_record_path();

// Writes the record (pid, executable, command line, flags). Returns the error text on failure.
std::optional<std::string> register_application_restart(const std::string& command_line, std::uint32_t flags);
// Removes the record unless another running process wrote it. Returns the error text on failure.
std::optional<std::string> unregister_application_restart();

}  // namespace plat
