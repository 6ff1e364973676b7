// The install confirmation's two records: the app's own job in "workink.json" (data folder)
// and the machine-wide marker "workink-confirmed.json" (the maker's shared folder) through which
// the maker's apps agree which one confirms this machine. Readers are strict: a file that is not
// exactly a valid record reads as none. Writers never report a failure; callers go on in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::workink {

// Job states; every state but "pending" (and any unknown text) is final.
namespace job_state {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kDone = "done";
inline constexpr const char* kRevoked = "revoked";
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kOtherApp = "other_app";
}  // namespace job_state

inline constexpr std::uint64_t kClaimAbandonedSecs = 90'000;

// The content of "workink.json", fields in the order they are written.
struct Job {
  std::string source;
  std::optional<std::string> installer_name;
  std::uint64_t anchor = 0;
  std::string state;
  std::uint32_t attempts = 0;
  std::uint32_t fails = 0;
  std::optional<std::uint64_t> first_404;
  std::uint64_t next_try = 0;
  std::optional<std::uint16_t> last_status;
  std::optional<std::string> last_error;
  std::optional<std::string> click_id;
  std::optional<std::uint64_t> confirmed_at;
  std::optional<std::uint64_t> finished_at;
  bool shape_logged = false;
  bool operator==(const Job&) const = default;
};

// The content of "workink-confirmed.json".
struct Marker {
  std::string app_id;
  std::string state;  // "claimed", "confirmed", "revoked"; anything else counts as handled
  std::uint64_t at = 0;
  std::optional<std::string> click_id;
  bool operator==(const Marker&) const = default;
};

enum class ClaimResult { Claimed, Busy, Handled };

std::filesystem::path job_path(const std::filesystem::path& data_folder);
std::filesystem::path marker_path(const std::filesystem::path& shared_folder);

// Parsers over a file's text (a leading byte-order mark is skipped); none for anything invalid.
std::optional<Job> parse_job(std::string_view text);
std::optional<Marker> parse_marker(std::string_view text);
// The pretty (two-space) form with every key present; the marker also in its compact claim form.
std::string job_text(const Job& job);
std::string marker_text(const Marker& marker);
std::string compact_marker_text(const Marker& marker);

std::optional<Job> read_job(const std::filesystem::path& data_folder);
void write_job(const std::filesystem::path& data_folder, const Job& job);
void finish_job(Job& job, const char* state, std::uint64_t now);
bool is_final(const Job& job);

std::optional<Marker> read_marker(const std::filesystem::path& path);
// The error text on failure.
std::optional<std::string> write_marker(const std::filesystem::path& path, const Marker& marker);
void write_marker_state(const std::filesystem::path& shared_folder, const std::string& app_id, const char* state,
                        const std::optional<std::string>& click_id, std::uint64_t now);

// Takes the machine's claim: an absent marker is created exclusively; this app's own claim is
// kept; another app's claim older than 90,000 s is taken over; a live claim or an unreadable
// marker is Busy; any other state is Handled.
ClaimResult claim_pc(const std::filesystem::path& shared_folder, const std::string& app_id, std::uint64_t now);
// Removes the marker only when it holds this app's claim.
void release_claim(const std::filesystem::path& shared_folder, const std::string& app_id);

}  // namespace tolvik::workink
