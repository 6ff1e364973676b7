// What the shell uses of bandwidth sharing. Every caller reaches sharing through these
// operations only, so the sharing subsystem can grow behind them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "platform/poison_mutex.hpp"

namespace tolvik {

// The sharing state texts: "off", "starting", "waiting", "delegated", "sharing", "error".
namespace sharing_state {
inline constexpr const char* kOff = "off";
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kDelegated = "delegated";
inline constexpr const char* kSharing = "sharing";
inline constexpr const char* kError = "error";
}  // namespace sharing_state

// The running client of the sharing SDK (built by the sharing subsystem).
class SdkClient;

// What the owner thread keeps current and the Settings page shows.
struct SharingFields {
  std::string state = sharing_state::kOff;
  std::optional<std::string> detail;
  std::optional<std::string> owner;
  std::optional<std::string> device_id;
  std::optional<std::string> native_version;
  bool running = false;
};

// What the Settings page shows about sharing; `ShellInfo` carries it as `sdk`.
struct SdkInfo : SharingFields {
  bool integrated = false;
};
// camelCase keys in field order: integrated, state, detail, owner, deviceId, nativeVersion, running.
nlohmann::ordered_json to_json(const SdkInfo& info);

// The part of `Shell` that sharing keeps.
struct SharingStatus {
  using Fields = SharingFields;
  // The status lock: what sdk_info reads.
  plat::Locked<Fields> fields;
  // Set to 3,600 s by the crash-loop guard; the owner thread takes it once and waits that long.
  plat::Locked<std::optional<std::chrono::seconds>> hold_back;
  // Advanced by every start and stop so that an older owner thread ends.
  std::atomic<std::uint64_t> generation{0};
  // The system-event listener of sharing is registered once per process.
  std::atomic<bool> listener_registered{false};
  // The running client, taken out by stop_sharing.
  plat::Locked<std::shared_ptr<SdkClient>> client;
};

// Waits at most 15 s for the process to end; every failure is ignored.
void wait_for_pid_exit(std::uint32_t pid);

// Withdraws this process's restart registration; a failure is ignored.
void unregister_restart();

// Starts the threads tolvik-events, tolvik-net and tolvik-clock-gap (callers run it once).
void start_system_event_threads();

// Returns at once. Without a built-in SDK key logs "sdk: no API key built in, sharing disabled"
// and does nothing else; otherwise starts the sharing-owner thread.
void start_sharing(SharingStatus& status, fw::AppHandle& app);

// Stops the running client (waiting at most 5 s), ends the owner thread, deletes
// "sharing-owner.json" when it names this process and sets "off".
void stop_sharing(SharingStatus& status);

// A copy of the status; an empty state text reads "off". Changes nothing.
SdkInfo sdk_info(SharingStatus& status);

// The SDK key of sdk_key_cell when it is set and not blank after trimming.
std::optional<std::string> built_in_sdk_key();

// Takes the crash hold-back, leaving none (the owner thread calls it once).
std::optional<std::chrono::seconds> take_hold_back(SharingStatus& status);

}  // namespace tolvik
