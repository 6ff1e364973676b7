/*
 * Collects facts about this start, then turns them into state changes and events on the analytics
 * client. report_startup fills a StartupFacts from the shell, the disk and the system;
 * run_startup_report works from those facts and two snapshots of the client's state, s1 before
 * anything is changed and s2 after the installer name has been stored. Comparing the facts with s1
 * decides which events are due, and the new values are saved so that the next start compares
 * against them. The daily thread starts after the report.
 */
#include "shell/statistics/startup_report.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "platform/paths.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "shell/autostart.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/i18n/locale.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/startup/startup_mode.hpp"
#include "shell/statistics/crash_summary.hpp"
#include "shell/statistics/daily_report.hpp"
#include "shell/statistics/install_campaign.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

namespace fs = std::filesystem;

namespace statistics {

namespace {

constexpr std::size_t kLogTailBytes = 16384;
constexpr std::uint64_t kDaySecs = 86400;

nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Reads the file and keeps its last 16384 bytes, so a 20000-byte log loses its first 3616. The cut
// may fall inside a character; utf8_lossy replaces the broken start, so the text can go into JSON.
// A file that cannot be loaded gives an empty text.
std::string log_tail(const fs::path& path) {
  auto file = read_file_bytes(path);
  if (file.status != ReadStatus::Loaded) return "";
  std::string_view bytes = file.bytes;
  if (bytes.size() > kLogTailBytes) bytes = bytes.substr(bytes.size() - kLogTailBytes);
  return plat::utf8_lossy(bytes, plat::InvalidUtf8::MaximalPart);
}

nlohmann::json crash_properties(const std::string& tail, const StartupFacts& f) {
  nlohmann::json p = summarize_crash_entry(tail);
  // "the argument, or else is_crash_loop": either one says the app is looping.
  p["crash_loop"] = f.crash_loop || f.crash_loop_now;
  p["restarted"] = f.restarted;
  return p;
}

nlohmann::json hang_properties(const std::string& tail, const StartupFacts& f) {
  nlohmann::json p = summarize_crash_entry(tail);
  std::string first = last_entry_first_line(tail);
  auto optional_number = [](std::optional<std::uint64_t> n) { return n ? nlohmann::json(*n) : nlohmann::json(); };
  p["hang_s"] = optional_number(number_after(first, "responding for "));
  p["heartbeat_age_s"] = optional_number(number_after(first, "(heartbeat "));
  p["restarted"] = f.restarted;
  return p;
}

// One event for a log that grew (or shrank) since its last report; the size is stored either way.
using LogProperties = nlohmann::json (*)(const std::string& tail, const StartupFacts& f);

// Change is judged by size alone: with 5000 bytes stored, a log of 5600 or of 300 raises the
// event, while one still at 5000 does not. A missing or empty log counts as 0, raises nothing and
// resets the stored length, so whatever is written next is reported. field must name the member
// that stored was read from, or the next start compares against the wrong length.
void check_log(AnalyticsClient& client, const StartupFacts& f, const char* file_name, std::uint64_t stored,
               std::uint64_t AnalyticsState::*field, const char* event, LogProperties properties) {
  fs::path path = f.data_folder / file_name;
  std::uint64_t size = file_size_or_zero(path);
  if (size != 0 && size != stored) client.track(event, properties(log_tail(path), f));
  client.update_state([&](AnalyticsState& s) { s.*field = size; });
  client.save_state();
}

nlohmann::json first_run_properties(const AnalyticsStart& start, const StartupFacts& f, const AnalyticsState& s1,
                                    const AnalyticsState& s2) {
  // The campaign comes from s2 because it may have been stored from this start's installer name
  // after s1 was taken.
  nlohmann::json token = s2.campaign ? nlohmann::json(s2.campaign->token) : nlohmann::json();
  nlohmann::json campaign = s2.campaign ? text_or_null(s2.campaign->campaign) : nlohmann::json();
  return {{"existing_install", !f.fresh},
          {"installer_name", text_or_null(f.installer_name)},
          {"has_campaign", s2.campaign.has_value()},
          {"machine_seen_before", !start.new_machine},
          {"other_tolvik_apps", f.other_maker_apps},
          {"$set", {{"machine_id", start.machine_id}}},
          {"$set_once",
           {{"first_app_id", f.app_id},
            {"first_app_version", f.app_version},
            {"installed_at", utc_iso_timestamp(s1.installed_at)},
            {"install_token", token},
            {"install_campaign", campaign},
            {"existing_install", !f.fresh}}}};
}

}  // namespace

void run_startup_report(AnalyticsClient& client, const AnalyticsStart& start, const StartupFacts& f) {
  client.set_common_property("ui_language", f.ui_language);
  client.set_common_property("system_language", text_or_null(f.system_language));

  // This copy must be taken before the updates below: the later checks for $identify, the log
  // lengths and the autostart state compare with the values as they were before this report.
  const AnalyticsState s1 = client.state_snapshot();
  // Whole days, rounded down: 200000 seconds give 2. A clock set back to before the installation
  // gives 0 rather than a huge unsigned difference.
  std::uint64_t days_since_install = f.now_secs > s1.installed_at ? (f.now_secs - s1.installed_at) / kDaySecs : 0;

  bool new_installer = f.installer_name && (!s1.installer_name || *s1.installer_name != *f.installer_name);
  std::optional<Campaign> parsed;
  if (new_installer) {
    parsed = parse_install_campaign(*f.installer_name);
    client.update_state([&](AnalyticsState& s) {
      s.installer_name = f.installer_name;
      // A name without an acceptable tag keeps the campaign found earlier, so s2 can hold one even
      // when parsed is empty.
      if (parsed) s.campaign = parsed;
    });
    client.save_state();
  }

  const AnalyticsState s2 = client.state_snapshot();
  if (s2.campaign) {
    client.set_common_property("install_token", s2.campaign->token);
    client.set_common_property("install_campaign", text_or_null(s2.campaign->campaign));
  }

  if (start.new_install) {
    client.track("app_first_run", first_run_properties(start, f, s1, s2));
  } else if (new_installer) {
    client.track("installer_run", {{"installer_name", *f.installer_name},
                                   {"campaign_token", parsed ? nlohmann::json(parsed->token) : nlohmann::json()}});
  }

  // Comparing with the token identified last keeps this to one event per token; a different token
  // from a later installer sends it again.
  if (s2.campaign && s1.identified_web != s2.campaign->token) {
    client.track("$identify", {{"$anon_distinct_id", "web-" + s2.campaign->token}});
    client.update_state([&](AnalyticsState& s) { s.identified_web = s2.campaign->token; });
    client.save_state();
  }

  client.track("app_started", {{"restarted", f.restarted},
                               {"previous_shutdown_clean", f.previous_shutdown_clean},
                               {"consented", f.consented},
                               {"crash_loop", f.crash_loop},
                               {"days_since_install", days_since_install},
                               {"updated_from", text_or_null(start.updated_from)},
                               {"system_uptime_h", f.system_uptime_ms / 3'600'000},
                               {"$set",
                                {{"machine_id", start.machine_id},
                                 {"app_version", f.app_version},
                                 {"consented", f.consented},
                                 {"ui_language", f.ui_language},
                                 {"system_language", text_or_null(f.system_language)}}}});

  check_log(client, f, "crash.log", s1.crash_log_len, &AnalyticsState::crash_log_len, "crash_detected",
            crash_properties);
  check_log(client, f, "hang.log", s1.hang_log_len, &AnalyticsState::hang_log_len, "app_hang", hang_properties);

  // Without consent report_startup does not read the state, so the stored one stays as it is. With
  // nothing stored yet, the current value is only recorded as the base for later starts and no
  // event is sent.
  if (f.consented && f.autostart_state) {
    if (s1.autostart_state && *s1.autostart_state != *f.autostart_state) {
      client.track("autostart_changed",
                   {{"source", "windows"}, {"from", *s1.autostart_state}, {"state", *f.autostart_state}});
    }
    client.update_state([&](AnalyticsState& s) { s.autostart_state = f.autostart_state; });
    client.save_state();
  }
}

std::uint64_t count_other_maker_apps(const std::optional<fs::path>& folder, const std::string& prefix,
                                     const std::string& identifier) {
  if (!folder || prefix.empty()) return 0;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec), end;
  if (ec) return 0;
  std::uint64_t count = 0;
  // increment takes the error code so that a failing folder read ends the count with what was
  // found so far instead of throwing.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = plat::utf8_lossy(it->path().filename().string(), plat::InvalidUtf8::MaximalPart);
    if (name.size() >= prefix.size() && name.rfind(prefix, 0) == 0 && name != identifier) ++count;
  }
  return count;
}

}  // namespace statistics

void report_startup(fw::AppHandle& app, const std::string& identifier, bool fresh, bool crash_loop) {
  // A build with a blank analytics key stops here, before the marker is touched and without a
  // daily thread.
  if (plat::trim_white_space(config::build_settings().analytics_key).empty()) return;
  Shell& shell = get_shell(app);
  const std::string version = app_context(app).version;

  fs::path marker = shell.data_folder / "running.marker";
  std::error_code ec;
  // Must be asked before the marker is written below; afterwards the file would be there on every
  // start and each earlier shutdown would look unclean.
  bool previous_shutdown_clean = !fs::exists(marker, ec);
  // On the way to the first window: in place at once (the next start finds it after a crash),
  // flushed off this thread.
  (void)write_file_atomic(marker, std::to_string(::getpid()), Durability::Soon);

  auto start = init_analytics(shell.data_folder, version, shell.app_id, shell.launched_from_autostart, true);
  AnalyticsClient* client = analytics_client();
  // The marker written above stays in place even when the client cannot be set up, so the next
  // start can still judge this shutdown.
  if (!start || client == nullptr) return;
  log_line(fmt::format("analytics: on, install {}", start->install_id));

  statistics::StartupFacts f;
  f.data_folder = shell.data_folder;
  f.app_id = shell.app_id;
  f.app_version = version;
  f.fresh = fresh;
  f.crash_loop = crash_loop;
  f.restarted = has_restarted_flag();
  f.previous_shutdown_clean = previous_shutdown_clean;
  f.consented = current_consent(*shell.consent).has_value();
  f.ui_language = current_language();
  auto system = system_languages();
  if (!system.empty()) f.system_language = system.front();
  f.installer_name = statistics::read_installer_name(identifier);
  if (f.consented) f.autostart_state = autostart_state_text(read_autostart_state(shell.package_name));
  f.now_secs = now_unix_secs();
  f.system_uptime_ms = plat::system_uptime_ms();
  // Only app_first_run carries this count, so other starts skip the folder scan and leave it at 0.
  if (start->new_install)
    f.other_maker_apps = statistics::count_other_maker_apps(
        plat::roaming_dir(), std::string(config::build_settings().identifier_prefix), identifier);
  f.crash_loop_now = is_crash_loop();
  statistics::run_startup_report(*client, *start, f);

  // The thread keeps a plain pointer to app, so app must outlive the loop.
  fw::AppHandle* handle = &app;
  (void)plat::spawn_thread("tolvik-daily", [handle] { statistics::daily_activity_loop(*handle); });
}

}  // namespace tolvik
