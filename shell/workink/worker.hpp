// The install-confirmation worker, thread tolvik-workink: once per machine, it tells the
// confirmation service that an install from the campaign "workink" happened. It decides its job
// once, then waits for consent and a started sharing SDK, takes the machine's claim, sends,
// classifies the reply, retries on a schedule, and ends when the job is final or its window of
// 86,400 s has closed. Every attempt and every end without confirmation is logged and tracked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "shell/workink/records.hpp"
#include "shell/workink/reply.hpp"

namespace tolvik::workink {

inline constexpr std::uint64_t kWindowSecs = 86'400;
inline constexpr std::uint64_t kNotReadyWaitSecs = 3'600;
inline constexpr std::uint64_t kEventRetrySecs = 10;
inline constexpr std::uint64_t kBusyRetrySecs = 300;
inline constexpr std::uint64_t kNotFoundRetrySecs = 120;
inline constexpr std::uint64_t kNotFoundForSecs = 1'800;

// The delay after a "retry" for the job's fails count (1 and up).
std::uint64_t retry_delay(std::uint32_t fails);

// "tagged" when the campaign text is exactly "workink"; none otherwise.
std::optional<std::string> campaign_source(const std::optional<std::string>& campaign);

Job new_job(std::string source, std::optional<std::string> installer_name, std::uint64_t anchor);

// What the job is decided from, as the statistics client knows it.
struct JobFacts {
  std::optional<std::string> installer_name;      // from the installer-name value
  std::optional<std::string> installer_campaign;  // the campaign text parsed from that name
  // Statistics on: installed_at and the campaign text kept in the statistics state.
  struct Analytics {
    std::uint64_t installed_at = 0;
    std::optional<std::string> campaign;
  };
  std::optional<Analytics> analytics;
};

std::optional<Job> decide_job(std::uint64_t now, const std::optional<Job>& stored, const JobFacts& facts);

// What the worker needs beyond its files, so it runs against a fake clock and fake peers.
class ConfirmationEnv {
 public:
  virtual ~ConfirmationEnv() = default;
  virtual std::uint64_t now() = 0;
  virtual bool ready() = 0;                   // consent known and the sharing SDK started
  virtual bool take_event_seen() = 0;         // confirmation_event_seen swapped to false
  virtual void wait(std::uint64_t secs) = 0;  // at least 1 s; a wake ends it early
  virtual Reply send() = 0;
  virtual void log(std::string_view line) = 0;
  // track_event, then wake_analytics_sender.
  virtual void track(const std::string& name, const nlohmann::ordered_json& properties) = 0;
  virtual void register_listener() = 0;  // the system-event listener, once per process
};

struct WorkerPlace {
  std::filesystem::path data_folder;
  std::filesystem::path shared_folder;
  std::string app_id;
};

// The worker's body once the facts are gathered: decides the job and works it to its end.
void run_confirmation(const WorkerPlace& place, const JobFacts& facts, ConfirmationEnv& env);

extern std::atomic<bool> confirmation_worker_running;

// Starts tolvik-workink unless a worker runs already; the flag is cleared when the thread cannot
// start and when the worker ends.
void start_install_confirmation(fw::AppHandle& app, const std::filesystem::path& data_folder,
                                const std::string& identifier, const std::string& app_id);

}  // namespace tolvik::workink
