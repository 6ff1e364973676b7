// Which process mode a command line asks for, and the process's own arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

// Pure, so it can be tested without exiting.
struct StartupMode {
  enum class Kind { Normal, Watcher, UninstallReport };
  Kind kind = Kind::Normal;
  std::uint32_t watch_pid = 0;                  // Watcher
  bool silent = false, reinstall = false;       // UninstallReport
  std::optional<std::uint32_t> relaunch_after;  // Normal: the first valid --relaunch-after=
};
StartupMode decide_startup_mode(const std::vector<std::string>& args);

// Unsigned 32-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// The process arguments, the program path first (from /proc/self/cmdline), read once.
const std::vector<std::string>& process_arguments();

// Some process argument (the program path included) is exactly "--restarted".
bool has_restarted_flag();
bool has_restarted_flag(const std::vector<std::string>& args);

}  // namespace tolvik
