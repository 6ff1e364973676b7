// The body of the thread tolvik-sharing: the crash hold-back, the election of one owner per user
// and machine, the delegated cycles and the owner's service loop (create, initialise, consent,
// start, poll every 30 s with a start back-off). Every wait goes through the status's clock and
// every outside effect through OwnerLoopEnv, so tests drive the loop on a fake clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/sharing/owner_record.hpp"
#include "shell/sharing/sharing_status.hpp"

namespace tolvik {

class OwnerLoopEnv {
 public:
  virtual ~OwnerLoopEnv() = default;

  virtual void log(const std::string& line) = 0;
  virtual std::string translate(const std::string& key, const TranslationParams& params) = 0;

  enum class Election { Owner, Busy, Unavailable };
  // Waits up to 10 s for the election lock (Owner: held until release_owner). Unavailable: the
  // lock cannot be had at all; the loop then pauses 10 s itself.
  virtual Election try_become_owner() = 0;
  virtual void release_owner() = 0;

  virtual std::optional<OwnerInfo> read_live_owner() = 0;
  virtual void write_owner_info(const OwnerInfo& info) = 0;
  virtual void wait_for_pid_exit(std::uint32_t pid) = 0;
  // Starts the owner watcher process, or fails with the reason.
  virtual plat::Status<> start_watcher() = 0;
  virtual std::uint32_t pid() = 0;
  virtual std::string app_id() = 0;
  virtual std::string app_name() = 0;
  // The app id of the SDK key cell, "?" when unset.
  virtual std::string key_app_id() = 0;

  virtual std::variant<std::shared_ptr<sdk::SdkClient>, std::string> create_client() = 0;
  // A client replaced by a newer run: its update thread and service are stopped.
  virtual void retire_client(std::shared_ptr<sdk::SdkClient> client) = 0;
  virtual plat::Status<> initialize(sdk::SdkClient& client) = 0;
  // The loaded library's device id, or the reason why there is none.
  virtual plat::Result<std::string> native_device_id() = 0;
  virtual std::optional<std::string> native_version() = 0;
  virtual bool dns_switch_on() = 0;
  virtual bool sdk_is_running(sdk::SdkClient& client) = 0;
  virtual bool start_local_service(sdk::SdkClient& client, bool restart) = 0;
  // GET /status of the client's local service under its request lock.
  virtual std::variant<nlohmann::json, std::string> status_request(sdk::SdkClient& client) = 0;

  virtual void report_device_id(const std::string& device_id) = 0;
  virtual bool consent_already_recorded(const std::string& device_id) = 0;
  // Posts the consent for the device with the consent text and metadata; with no client a
  // client made for this call only. Fails with the reason.
  virtual plat::Status<> record_consent(sdk::SdkClient* client, const std::string& device_id) = 0;
  virtual void store_consent_recorded(const std::string& device_id) = 0;
  // Raises the "started SDK" readiness (the first call wakes the install confirmation).
  virtual void raise_sdk_started() = 0;
};

// Runs one generation of sharing; returns when the generation is no longer current.
void sharing_owner_loop(SharingStatus& status, OwnerLoopEnv& env, std::uint64_t generation);

// Waits up to the duration, reporting the pending state change; false as soon as the generation
// moves on, true when the time is up or retry_now is set (left set). On a clock that wakes early
// it sleeps until the end, the report's moment or a raise of the status's wake; otherwise it
// looks in 0.5 s steps.
bool wait_while_current(SharingStatus& status, std::uint64_t generation, std::chrono::nanoseconds duration);

}  // namespace tolvik
