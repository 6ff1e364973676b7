/*
 * Turns two small JSON records into structs and back, and uses the shared one as a lock between
 * apps. Reading goes from a size-limited file through a strict parse to key-by-key checks, and one
 * bad field discards the record. Writing goes through ordered JSON and an atomic file write.
 * claim_pc takes the shared marker, write_marker_state moves it on to another state, and
 * release_claim gives it back while it is still a claim.
 */
#include "shell/workink/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/json_fields.hpp"
#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik::workink {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using plat::json_take;
using plat::json_take_unsigned;

namespace {

// The marker lies in a folder every app of the maker writes; a record is never this large.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

std::optional<json> parse_object(std::string_view text) {
  auto value = plat::parse_json_strict(strip_bom(text));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Shared by the pretty and compact forms, so both carry the same keys. ordered_json keeps
// insertion order, where plain json would sort the keys.
ordered_json marker_json(const Marker& m) {
  ordered_json o = ordered_json::object();
  o["app_id"] = m.app_id;
  o["state"] = m.state;
  o["at"] = m.at;
  o["click_id"] = plat::json_or_null(m.click_id);
  return o;
}

}  // namespace

fs::path job_path(const fs::path& data_folder) { return data_folder / "workink.json"; }
fs::path marker_path(const fs::path& shared_folder) { return shared_folder / "workink-confirmed.json"; }

std::optional<Job> parse_job(std::string_view text) {
  auto value = parse_object(text);
  if (!value) return std::nullopt;
  Job job;
  for (const auto& [key, v] : value->items()) {
    // Stays true for a key that matches no branch, so unknown keys are skipped. Missing keys keep
    // the struct's defaults: `{}` parses into a job with an empty state, which is_final reports as
    // final.
    bool ok = true;
    if (key == "source") ok = json_take(v, job.source);
    else if (key == "installer_name") ok = json_take(v, job.installer_name);
    else if (key == "anchor") ok = json_take_unsigned(v, job.anchor);
    else if (key == "state") ok = json_take(v, job.state);
    else if (key == "attempts") ok = json_take_unsigned(v, job.attempts);
    else if (key == "fails") ok = json_take_unsigned(v, job.fails);
    else if (key == "first_404") ok = json_take_unsigned(v, job.first_404);
    else if (key == "next_try") ok = json_take_unsigned(v, job.next_try);
    else if (key == "last_status") ok = json_take_unsigned(v, job.last_status);
    else if (key == "last_error") ok = json_take(v, job.last_error);
    else if (key == "click_id") ok = json_take(v, job.click_id);
    else if (key == "confirmed_at") ok = json_take_unsigned(v, job.confirmed_at);
    else if (key == "finished_at") ok = json_take_unsigned(v, job.finished_at);
    else if (key == "shape_logged") ok = json_take(v, job.shape_logged);
    // One known key with an unacceptable value drops the whole record, so callers never see a
    // half-filled job.
    if (!ok) return std::nullopt;
  }
  return job;
}

std::optional<Marker> parse_marker(std::string_view text) {
  auto value = parse_object(text);
  if (!value) return std::nullopt;
  Marker marker;
  for (const auto& [key, v] : value->items()) {
    bool ok = true;
    if (key == "app_id") ok = json_take(v, marker.app_id);
    else if (key == "state") ok = json_take(v, marker.state);
    else if (key == "at") ok = json_take_unsigned(v, marker.at);
    else if (key == "click_id") ok = json_take(v, marker.click_id);
    // Same rule as in parse_job: unknown keys pass, a bad known value voids the marker. claim_pc
    // then treats it as Busy.
    if (!ok) return std::nullopt;
  }
  return marker;
}

// Adding a field to Job means adding it here and in parse_job; left out of either, its value is
// lost between runs.
std::string job_text(const Job& j) {
  ordered_json o = ordered_json::object();
  o["source"] = j.source;
  o["installer_name"] = plat::json_or_null(j.installer_name);
  o["anchor"] = j.anchor;
  o["state"] = j.state;
  o["attempts"] = j.attempts;
  o["fails"] = j.fails;
  o["first_404"] = plat::json_or_null(j.first_404);
  o["next_try"] = j.next_try;
  o["last_status"] = plat::json_or_null(j.last_status);
  o["last_error"] = plat::json_or_null(j.last_error);
  o["click_id"] = plat::json_or_null(j.click_id);
  o["confirmed_at"] = plat::json_or_null(j.confirmed_at);
  o["finished_at"] = plat::json_or_null(j.finished_at);
  o["shape_logged"] = j.shape_logged;
  return pretty_json(o);
}

std::string marker_text(const Marker& m) { return pretty_json(marker_json(m)); }
std::string compact_marker_text(const Marker& m) {
  // The replace handler substitutes invalid UTF-8 in the app or click id; the default handler
  // would throw.
  return marker_json(m).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A missing, unreadable or invalid file all give none, so the caller cannot tell them apart.
std::optional<Job> read_job(const fs::path& data_folder) {
  auto file = read_file_bytes(job_path(data_folder), kMaxRecordBytes);
  if (file.status != ReadStatus::Loaded) return std::nullopt;
  return parse_job(file.bytes);
}

void write_job(const fs::path& data_folder, const Job& job) {
  (void)write_file_atomic(job_path(data_folder), job_text(job));
}

// Changes the job in memory only; write_job has to follow for the result to last.
void finish_job(Job& job, const char* state, std::uint64_t now) {
  job.state = state;
  job.finished_at = now;
}

bool is_final(const Job& job) { return job.state != job_state::kPending; }

std::optional<Marker> read_marker(const fs::path& path) {
  auto file = read_file_bytes(path, kMaxRecordBytes);
  if (file.status != ReadStatus::Loaded) return std::nullopt;
  return parse_marker(file.bytes);
}

std::optional<std::string> write_marker(const fs::path& path, const Marker& marker) {
  return write_file_atomic(path, marker_text(marker));
}

void write_marker_state(const fs::path& shared_folder, const std::string& app_id, const char* state,
                        const std::optional<std::string>& click_id, std::uint64_t now) {
  (void)write_marker(marker_path(shared_folder), Marker{app_id, state, now, click_id});
}

// Tries to create the marker first and reads an existing one only when that fails, so two apps
// starting together cannot both create it.
ClaimResult claim_pc(const fs::path& shared_folder, const std::string& app_id, std::uint64_t now) {
  std::error_code ec;
  // A failure here is not checked, because the open below then fails too and the call ends as
  // Busy.
  fs::create_directories(shared_folder, ec);
  const fs::path path = marker_path(shared_folder);
  // Exclusive creation decides between apps racing for an absent marker; O_NOFOLLOW keeps a
  // planted link from sending the claim elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    std::string text = compact_marker_text(Marker{app_id, "claimed", now, std::nullopt});
    // A short write counts as failure, and fsync must succeed before the claim is reported as
    // held.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close stands on the left so that it runs even when the write failed; the other way round, &&
    // would skip it and leak the descriptor.
    written = ::close(fd) == 0 && written;
    if (written) return ClaimResult::Claimed;
    // A claim the disk did not take would read as no one's for every app, for good: take it back.
    ::unlink(path.c_str());
    return ClaimResult::Busy;
  }
  // Reached when the marker exists and also when it could not be created for another reason; in
  // the latter case nothing is read and the answer is Busy.
  auto marker = read_marker(path);
  if (!marker) return ClaimResult::Busy;
  // The state is tested before the owner, so a marker this app has moved past "claimed" is Handled
  // as well.
  if (marker->state != "claimed") return ClaimResult::Handled;
  if (marker->app_id == app_id) return ClaimResult::Claimed;
  // A claim dated in the future gets age 0. Plain unsigned subtraction would wrap to a huge age
  // and make a fresh claim look abandoned.
  std::uint64_t age = now > marker->at ? now - marker->at : 0;
  // The limit itself still counts as live: with a claim at 1,000, now = 91,000 gives Busy and
  // 91,001 takes it over.
  if (age <= kClaimAbandonedSecs) return ClaimResult::Busy;
  (void)write_marker(path, Marker{app_id, "claimed", now, std::nullopt});
  return ClaimResult::Claimed;
}

void release_claim(const fs::path& shared_folder, const std::string& app_id) {
  const fs::path path = marker_path(shared_folder);
  auto marker = read_marker(path);
  // A marker in any state but "claimed" stays even when it is this app's own, so a recorded
  // outcome is not erased.
  if (!marker || marker->app_id != app_id || marker->state != "claimed") return;
  std::error_code ec;
  // The error_code form does not throw, and a failed removal leaves the claim to run out by age in
  // claim_pc.
  fs::remove(path, ec);
}

}  // namespace tolvik::workink
