/*
 * Turns the updater's record into JSON and back, and counts failed updates in it. A failure takes
 * one path: load the file, raise the counter, set a pause if the limit is reached, save, then
 * report. Reading is all or nothing, so a damaged file acts like a fresh start with no pending
 * install, no failures and no pause.
 */
#include "shell/update_state.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_fields.hpp"
#include "platform/strict_json.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// All five keys must be present with the right types; other keys are ignored. On false, p may be
// partly filled, so the caller has to drop it.
bool read_pending(const json& v, Pending& p) {
  if (!v.is_object()) return false;
  for (const char* key : {"from", "to", "channel", "rollback", "at"}) {
    if (!v.contains(key)) return false;
  }
  if (!v["from"].is_string() || !v["to"].is_string() || !v["channel"].is_string() || !v["rollback"].is_boolean())
    return false;
  p.from = v["from"].get<std::string>();
  p.to = v["to"].get<std::string>();
  p.channel = v["channel"].get<std::string>();
  p.rollback = v["rollback"].get<bool>();
  return plat::json_take_unsigned(v["at"], p.at);
}

}  // namespace

const char* channel_name(ReleaseChannel channel) { return channel == ReleaseChannel::Staging ? "staging" : "stable"; }

// ordered_json keeps insertion order, so equal states give equal text, which the write-if-changed
// in save_update_state depends on.
std::string serialize_update_state(const State& s) {
  ordered_json out;
  if (s.pending) {
    out["pending"] = ordered_json{{"from", s.pending->from},
                                  {"to", s.pending->to},
                                  {"channel", s.pending->channel},
                                  {"rollback", s.pending->rollback},
                                  {"at", s.pending->at}};
  } else {
    out["pending"] = nullptr;
  }
  out["fails"] = s.fails;
  out["paused_until"] = s.paused_until;
  out["announced"] = plat::json_or_null(s.announced);
  out["check_day"] = s.check_day;
  return pretty_json(out);
}

State parse_update_state(std::string_view text) {
  auto value = plat::parse_json_strict(strip_bom(text));
  if (!value || !value->is_object()) return {};
  const json& v = *value;
  State s;
  // A missing key keeps its default and a null here means no pending install, but a present value
  // that cannot be read discards the whole record, fields already taken included.
  if (auto it = v.find("pending"); it != v.end() && !it->is_null()) {
    Pending p;
    if (!read_pending(*it, p)) return {};
    s.pending = std::move(p);
  }
  if (auto it = v.find("fails"); it != v.end()) {
    if (!plat::json_take_unsigned(*it, s.fails)) return {};
  }
  if (auto it = v.find("paused_until"); it != v.end()) {
    if (!plat::json_take_unsigned(*it, s.paused_until)) return {};
  }
  if (auto it = v.find("announced"); it != v.end()) {
    if (!plat::json_take(*it, s.announced)) return {};
  }
  if (auto it = v.find("check_day"); it != v.end()) {
    if (!plat::json_take(*it, s.check_day)) return {};
  }
  return s;
}

std::filesystem::path update_state_path(const std::filesystem::path& data_folder) {
  return data_folder / "update-state.json";
}

State load_update_state(const std::filesystem::path& data_folder) {
  auto file = read_file_bytes(update_state_path(data_folder));
  if (file.status != ReadStatus::Loaded) return {};
  return parse_update_state(file.bytes);
}

void save_update_state(const std::filesystem::path& data_folder, const State& state, Durability durability) {
  (void)write_file_if_changed(update_state_path(data_folder), serialize_update_state(state), durability);
}

// With now = 1000 and three failures, the pause ends at 4600 on staging and at 605800 on stable.
// The counter is not reset here, so a fourth failure sets a new pause counted from its own time.
void apply_failure_pause(State& state, ReleaseChannel channel, std::uint64_t now) {
  if (state.fails < kUpdateFailLimit) return;
  state.paused_until = now + (channel == ReleaseChannel::Staging ? 3'600 : 604'800);
}

FailureRecord count_update_failure(const std::filesystem::path& data_folder, ReleaseChannel channel,
                                   const std::string& stage, const std::string& error, const std::string& from,
                                   const std::string& to, std::uint64_t now) {
  State state = load_update_state(data_folder);
  // Stops at the maximum instead of wrapping to 0, which would lift the count back under the
  // limit.
  if (state.fails < std::numeric_limits<std::uint32_t>::max()) ++state.fails;
  // Has to follow the increment: a file holding 2 becomes 3 and starts the pause in this same
  // call.
  apply_failure_pause(state, channel, now);
  save_update_state(data_folder, state);
  FailureRecord record;
  // The count is not capped at the limit, so a later failure reads "failure 4 of 3".
  record.log_line =
      fmt::format("update: {} of {} failed ({}); failure {} of {}", stage, to, error, state.fails, kUpdateFailLimit);
  record.event = nlohmann::ordered_json{
      {"stage", stage},      {"error", error}, {"from", from}, {"to", to}, {"channel", channel_name(channel)},
      {"fails", state.fails}};
  return record;
}

void record_update_failure(const std::filesystem::path& data_folder, ReleaseChannel channel, const std::string& stage,
                           const std::string& error, const std::string& from, const std::string& to,
                           std::uint64_t now) {
  // The record is updated before anything is reported, so the log line and the event carry the new
  // count.
  auto record = count_update_failure(data_folder, channel, stage, error, from, to, now);
  log_line(record.log_line);
  track_event("update_failed", record.event);
}

}  // namespace tolvik
