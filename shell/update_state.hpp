// The updater's record kept across cycles and restarts, "update-state.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/storage/file_ops.hpp"

namespace tolvik {

enum class ReleaseChannel : std::uint8_t { Stable = 0, Staging = 1 };
// "stable" or "staging".
const char* channel_name(ReleaseChannel channel);

// Failed downloads, verifications and installs in a row that start the pause.
inline constexpr std::uint32_t kUpdateFailLimit = 3;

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
// Skipped when the file already holds this state. A failure is dropped.
void save_update_state(const std::filesystem::path& data_folder, const State& state,
                       Durability durability = Durability::Now);

// From the third failure in a row on: paused_until = now + seven days on stable, one hour on
// staging. Below that, paused_until keeps its value.
void apply_failure_pause(State& state, ReleaseChannel channel, std::uint64_t now);

// The counting part of record_update_failure: the record updated and saved; gives the log
// line and the update_failed properties for the caller to send.
struct FailureRecord {
  std::string log_line;
  nlohmann::ordered_json event;  // properties in the builder's order
};
FailureRecord count_update_failure(const std::filesystem::path& data_folder, ReleaseChannel channel,
                                   const std::string& stage, const std::string& error, const std::string& from,
                                   const std::string& to, std::uint64_t now);

// Counts one failed download, verification or install on the record read afresh from the file:
// fails + 1, the pause when due, the save, the line "update: {stage} of {to} failed ({error});
// failure {n} of 3" and the update_failed event (both also when the save failed).
void record_update_failure(const std::filesystem::path& data_folder, ReleaseChannel channel, const std::string& stage,
                           const std::string& error, const std::string& from, const std::string& to, std::uint64_t now);

}  // namespace tolvik
