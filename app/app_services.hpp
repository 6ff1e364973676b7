// What the battery app needs from the shell, the clock and the system, behind small interfaces
// so its logic runs in tests with fakes. The real ones are joined up in wiring.cpp; a test puts
// its own AppServices into the application's state before setup_battery runs, and the first
// value stored stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "platform/battery/battery_source.hpp"

namespace kalvora {

using TextParams = std::vector<std::pair<std::string, std::string>>;

struct Clock {
  std::function<std::uint64_t()> unix_secs;
  std::function<std::chrono::year_month_day()> local_today;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct Translator {
  std::function<std::string(const std::string& key)> translate;
  std::function<std::string(const std::string& key, const TextParams& params)> translate_with;
};

// A started report program.
enum class ChildState { Running, Exited, Failed };
struct ChildPoll {
  ChildState state = ChildState::Running;
  int exit_code = 0;
  std::string error;  // the system's description when the check failed
};
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Checks without waiting.
  virtual ChildPoll poll() = 0;
  // Ends it and reaps it; failures are of no interest.
  virtual void kill_and_wait() = 0;
};
// Starts argv[0] (an absolute path) with argv, standard streams on the null device; nullptr and
// the system's description in error when it cannot be started.
using SpawnChild =
    std::function<std::unique_ptr<ChildProcess>(const std::vector<std::string>& argv, std::string& error)>;

struct ReportTiming {
  std::chrono::milliseconds poll_interval{250};
  std::chrono::milliseconds limit{60000};
  std::chrono::milliseconds sample_delay{1200};
};

struct AppServices {
  Clock clock;
  Translator text;
  std::function<bool(fw::AppHandle&)> has_current_consent;
  std::function<void(fw::AppHandle&, const std::string& title, const std::string& body)> notify;
  std::function<void(fw::AppHandle&, const std::string& text)> set_tray_tooltip;
  std::function<std::optional<nlohmann::json>(fw::AppHandle&, const std::string& key)> settings_get;
  std::function<std::filesystem::path(fw::AppHandle&)> data_dir;
  // Properties in the order the event gives them.
  std::function<void(const std::string& name, const nlohmann::ordered_json& properties)> track_event;
  // One line of diagnostics to standard error (the line break is added).
  std::function<void(const std::string& line)> log_error;
  std::function<std::unique_ptr<plat::battery::BatterySource>()> make_battery_source;
  // The report program beside our executable.
  std::function<std::filesystem::path(fw::AppHandle&)> report_program;
  SpawnChild spawn_child;
  ReportTiming report_timing;
  // The asynchronous runtime: command tasks and blocking work.
  std::function<void(std::function<void()>)> spawn_task;
  std::function<void(std::function<void()>)> spawn_blocking;
};

// The real services (wiring.cpp).
std::shared_ptr<AppServices> make_app_services();
// The services stored in the application's state, or the real ones when none are stored yet.
std::shared_ptr<AppServices> app_services(fw::AppHandle& app);

}  // namespace kalvora
