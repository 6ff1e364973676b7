// The set-up step that counts automatic restarts in "restarts.json" and, at the third within
// ten minutes, stops every further automatic restart and holds sharing back for an hour.
// Otherwise it registers the restart command line again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/services/sharing.hpp"

namespace tolvik {

// The restart registration as the guard sees it (tests use a fake).
class RestartRegistry {
 public:
  virtual ~RestartRegistry() = default;
  // Returns the error text on failure.
  virtual std::optional<std::string> register_restart(const std::string& command_line, std::uint32_t flags) = 0;
  virtual void unregister_restart() = 0;
};

// The platform's record-file registration.
RestartRegistry& system_restart_registry();

inline constexpr const char* kRestartCommandLine = "--autostart --restarted";
inline constexpr std::uint64_t kCrashHoldBackSecs = 3'600;

// Returns true when this start is the third automatic restart within ten minutes (sharing is
// then held back). restarted: the command line holds --restarted.
bool run_crash_loop_guard(const std::filesystem::path& restarts_file, bool restarted, std::uint64_t now,
                          SharingStatus& sharing, RestartRegistry& registry,
                          const std::function<void(std::string_view)>& log);

}  // namespace tolvik
