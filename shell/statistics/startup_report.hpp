// The start-up report: once per normal start, after the shell's state exists. It writes
// "running.marker", sets the client up and queues the start events (first run or installer
// run, $identify once per install token, app_started, crash and hang entries written since the
// last start, an autostart change made in the system's settings), then starts tolvik-daily.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/statistics/analytics_client.hpp"
#include "shell/statistics/analytics_service.hpp"

namespace tolvik::statistics {

// What the report reads of the world, gathered by report_startup (tests fill it themselves).
struct StartupFacts {
  std::filesystem::path data_folder;  // crash.log and hang.log are read from here
  std::string app_id;
  std::string app_version;
  bool fresh = false;       // neither settings.json nor consent.json existed
  bool crash_loop = false;  // this start's guard found a crash loop
  bool restarted = false;   // --restarted
  bool previous_shutdown_clean = true;
  bool consented = false;
  std::string ui_language;
  std::optional<std::string> system_language;
  std::optional<std::string> installer_name;
  std::optional<std::string> autostart_state;  // read only with consent
  std::uint64_t now_secs = 0;
  std::uint64_t system_uptime_ms = 0;
  std::uint64_t other_maker_apps = 0;
  bool crash_loop_now = false;  // is_crash_loop() at the time of the report
};

// Steps after the client exists: properties, state changes (each saved) and events.
void run_startup_report(AnalyticsClient& client, const AnalyticsStart& start, const StartupFacts& facts);

// Entries of folder whose name begins with prefix and is not identifier (files count too).
std::uint64_t count_other_maker_apps(const std::optional<std::filesystem::path>& folder, const std::string& prefix,
                                     const std::string& identifier);

}  // namespace tolvik::statistics
