// The updater's record kept across cycles and restarts, "update-state.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik {

// The install handed to the installer and not yet settled.
struct Pending {
  std::string from;
  std::string to;
  std::string channel;  // "stable" or "staging"
  bool rollback = false;
  std::uint64_t at = 0;  // Unix seconds
  bool operator==(const Pending&) const = default;
};

struct State {
  std::optional<Pending> pending;
  std::uint32_t fails = 0;
  std::uint64_t paused_until = 0;  // 0 = no pause
  std::optional<std::string> announced;
  std::string check_day;  // local date of the last update_check event
  bool operator==(const State&) const = default;
};

// The record's text form: pretty JSON, every key in field order, nulls written out.
std::string serialize_update_state(const State& state);
// The record from a file's text; any fault gives the default State (no partial result).
State parse_update_state(std::string_view text);

// data folder / "update-state.json".
std::filesystem::path update_state_path(const std::filesystem::path& data_folder);
// Never fails: a missing or damaged file gives the default State.
State load_update_state(const std::filesystem::path& data_folder);
// A failure is dropped.
void save_update_state(const std::filesystem::path& data_folder, const State& state);

}  // namespace tolvik
