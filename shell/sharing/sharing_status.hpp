// The process's sharing status: what the Settings page and the statistics see, the counters of
// the daily report and the controls of the sharing thread. One lives in `Shell`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/poison_mutex.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/sharing/sharing_clock.hpp"

namespace sdk {
class SdkClient;
}

namespace tolvik {

// The state names.
namespace sharing_state {
inline constexpr const char* kOff = "off";
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kDelegated = "delegated";
inline constexpr const char* kSharing = "sharing";
inline constexpr const char* kError = "error";
}  // namespace sharing_state

// A detail the app wrote in the UI language: its key and parameters, to write it again when the
// language changes.
struct TranslatedDetail {
  std::string key;
  TranslationParams params;
};
using DetailTranslator = std::function<std::string(const TranslatedDetail&)>;

// The status record. An empty state is the unset state; it reads as "off".
struct SharingFields {
  std::string state;
  std::optional<std::string> detail;
  std::optional<TranslatedDetail> detail_source;  // none for a detail of the local service's own
  std::optional<std::string> owner;
  std::optional<std::string> device_id;
  std::optional<std::string> native_version;
  bool running = false;
};

// What the info command and the Settings page show; `ShellInfo` carries it as `sdk`.
struct SdkInfo : SharingFields {
  bool integrated = false;
};
// camelCase keys in field order: integrated, state, detail, owner, deviceId, nativeVersion, running.
nlohmann::ordered_json to_json(const SdkInfo& info);

// A sharing_state_changed event waiting for its state to hold 60 s.
struct PendingReport {
  std::string to;
  std::chrono::steady_clock::time_point since;
  std::optional<std::int64_t> status_code;
  std::optional<std::string> detail;
  std::optional<std::string> owner;
};

struct ReportBook {
  std::optional<PendingReport> pending;
  std::string last_reported_state;  // empty reads as "off"
  std::uint64_t changes_since_report = 0;
};

// Where the status sends its statistics: the telemetry client's operations unless a test
// records them instead.
struct SharingStats {
  std::function<void(const std::string&, const nlohmann::ordered_json&)> set_common_property;
  std::function<void(const std::string&, const nlohmann::ordered_json&)> track_event;
};
SharingStats telemetry_sharing_stats();

struct SharingStatus {
  using Fields = SharingFields;
  // The status lock.
  plat::Locked<Fields> fields;
  // The pending-report lock; never taken while the status lock is held.
  plat::Locked<ReportBook> reports;

  // Taken and reset by the daily report.
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> flaps{0};
  std::atomic<std::uint64_t> handovers{0};
  std::atomic<std::uint64_t> sharing_seconds{0};

  // Controls of the sharing thread: each start and stop advances the generation, which ends an
  // older thread; a system event sets retry_now to cut the thread's wait short.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> retry_now{false};
  // Raised with each of those and with each new pending report, so the thread sleeps through
  // a whole wait instead of looking every half second.
  SharingWake wake;
  std::atomic<bool> listener_registered{false};
  plat::Locked<std::shared_ptr<sdk::SdkClient>> client;
  // Set to 3,600 s by the crash-loop guard; the first sharing run waits it out once.
  plat::Locked<std::optional<std::chrono::seconds>> hold_back;
  // The last current_status of a successful /status poll (-1 when the reply had none).
  plat::Locked<std::optional<std::int64_t>> last_status_code;

  // Seams: the shell keeps the defaults, tests put a fake clock and a recorder here before
  // sharing starts.
  SharingClock* clock = &system_sharing_clock();
  SharingStats stats = telemetry_sharing_stats();
};

// Sets state and detail (owner none, running unless "off"); a real change is recorded.
void set_sharing_state(SharingStatus& status, const std::string& state, std::optional<std::string> detail);
// The same while the generation is current; false (nothing changed) once it has moved on.
bool set_sharing_state_for(SharingStatus& status, std::uint64_t generation, const std::string& state,
                           std::optional<std::string> detail);
// The same with a detail in the UI language. It is translated under the status lock, so a language
// change (which applies the language, then retranslates) never leaves it in the old language.
bool set_translated_sharing_state_for(SharingStatus& status, std::uint64_t generation, const std::string& state,
                                      TranslatedDetail source, const DetailTranslator& translate);
// Writes a translated detail again in the language translate now gives (after a language change).
void retranslate_sharing_detail(SharingStatus& status, const DetailTranslator& translate);
// The bookkeeping of one real change: common property, counters, pending report.
void record_sharing_transition(SharingStatus& status, const std::string& from, const std::string& to,
                               const std::optional<std::string>& detail, const std::optional<std::string>& owner,
                               std::optional<std::int64_t> status_code);
// Sends the pending report once its state has held 60 s (never for "off" or "starting").
void report_sharing_state_change(SharingStatus& status);
// How long until report_sharing_state_change would send; the longest wait when nothing is due.
std::chrono::nanoseconds until_sharing_report_due(SharingStatus& status);
// The state name; empty before any state was set.
std::string current_sharing_state(SharingStatus& status);

// The SDK key of sdk_key_cell when set and not blank after trimming (returned untrimmed).
std::optional<std::string> sdk_key();
// A copy of the status; an unset state reads "off".
SdkInfo sdk_info(SharingStatus& status);

}  // namespace tolvik
