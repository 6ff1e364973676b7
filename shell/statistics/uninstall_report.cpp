/*
 * Reports one uninstall and then ends the process. run_uninstall_report first starts a thread that
 * ends the process at the deadline, then picks the data folder, reads what is left in it, writes
 * the goodbye address to the hive, tracks the event and flushes it in the time that remains. The
 * smaller functions turn missing or unreadable files into absent values, so partial leftovers
 * still give a report.
 */
#include "shell/statistics/uninstall_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/build_settings.hpp"
#include "platform/hive.hpp"
#include "platform/paths.hpp"
#include "platform/strict_json.hpp"
#include "platform/thread.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/i18n/locale.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/statistics/analytics_client.hpp"
#include "shell/statistics/analytics_sender.hpp"
#include "shell/statistics/analytics_service.hpp"
#include "shell/storage/file_ops.hpp"
#include "shell/workink/records.hpp"

namespace tolvik {

namespace fs = std::filesystem;

namespace statistics {

namespace {

std::optional<nlohmann::json> read_json_object(const fs::path& path) {
  auto file = read_file_bytes(path, 1 << 20);
  if (file.status != ReadStatus::Loaded) return std::nullopt;
  auto parsed = plat::parse_json_strict(strip_bom(file.bytes));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// _Exit runs no destructors or atexit handlers and waits for no other thread, so open streams are
// flushed by hand first. Both the deadline thread and the main path end here.
[[noreturn]] void end_process(int code) {
  write_exit_record(code);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char, a byte above 7F shifts to an index from 8 to 15 instead of a negative
  // one; é, the bytes C3 A9, becomes %C3%A9.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string bye_url(const std::string& product_site, const std::string& language, const std::string& slug,
                    const std::string& version, const std::optional<std::string>& install_id) {
  std::string site = product_site;
  while (!site.empty() && site.back() == '/') site.pop_back();
  std::string url =
      site + locale_url_prefix(language) + "/bye/?a=" + percent_encode(slug) + "&v=" + percent_encode(version);
  if (install_id) url += "&i=" + percent_encode(*install_id);
  return url;
}

fs::path choose_uninstall_folder(const std::vector<fs::path>& candidates) {
  std::error_code ec;
  // Two passes, so a later folder with an install-id wins over an earlier one that merely exists.
  for (const auto& c : candidates)
    if (fs::exists(c / "install-id", ec)) return c;
  for (const auto& c : candidates)
    if (fs::exists(c, ec)) return c;
  return candidates.empty() ? fs::path() : candidates.front();
}

nlohmann::json uninstall_properties(const UninstallFacts& f) {
  nlohmann::json days;
  // An unknown installation time leaves days null, while a clock behind the installation gives 0.
  // A difference of 259200 seconds gives 3.
  if (f.installed_at != 0) days = f.now_secs > f.installed_at ? (f.now_secs - f.installed_at) / 86400 : 0;
  nlohmann::json set = nlohmann::json::object();
  // A reinstall sends an empty $set, so it does not mark the install as uninstalled.
  if (!f.reinstall)
    set = {{"uninstalled", true}, {"uninstalled_at", utc_iso_timestamp(f.now_secs)}, {"uninstalled_after_days", days}};
  return {{"silent", f.silent},
          {"reinstall", f.reinstall},
          {"consented", f.consented},
          {"days_since_install", days},
          {"had_install_id", f.had_install_id},
          {"workink_click_id", f.workink_click_id ? nlohmann::json(*f.workink_click_id) : nlohmann::json()},
          {"workink_pc_confirmed", f.workink_pc_confirmed},
          {"$set", set}};
}

std::optional<std::string> done_click_id(const fs::path& job_file) {
  auto file = read_file_bytes(job_file, 1 << 20);
  if (file.status != ReadStatus::Loaded) return std::nullopt;
  auto job = workink::parse_job(file.bytes);
  if (!job || job->state != workink::job_state::kDone) return std::nullopt;
  return job->click_id;
}

bool pc_confirmed(const fs::path& marker_file) {
  auto marker = workink::read_marker(marker_file);
  return marker && marker->state == "confirmed";
}

}  // namespace statistics

void run_uninstall_report(bool silent, bool reinstall, const std::string& app_id, const std::string& identifier,
                          const std::string& product_site) {
  using namespace statistics;
  // Taken before the deadline thread starts, so the elapsed time used below is not less than the
  // thread's own.
  const auto started = std::chrono::steady_clock::now();
  auto deadline = plat::spawn_thread("", [] {
    std::this_thread::sleep_for(kUninstallDeadline);
    end_process(0);
  });
  // Without the thread nothing would bound the run, so the process ends with code 1 before any of
  // the work.
  if (!deadline.ok()) end_process(1);

  std::vector<fs::path> candidates;
  if (auto roaming = plat::roaming_dir()) candidates.push_back(*roaming / identifier);
  if (auto local = plat::local_dir()) candidates.push_back(*local / identifier);
  // The shared temporary folder stands in through its per-user folder, as at start-up.
  if (auto temp = plat::private_temp_dir()) candidates.push_back(*temp / identifier);
  const fs::path folder = choose_uninstall_folder(candidates);

  auto state = read_analytics_state(folder / "analytics-state.json");
  // The shell's own version, for an install whose state file tells none.
  std::string version =
      state && !state->app_version.empty() ? state->app_version : std::string(config::build_settings().shell_version);
  std::uint64_t installed_at = state ? state->installed_at : 0;

  // Read before init_analytics runs, so the address and had_install_id tell what was on disk at
  // that point.
  std::optional<std::string> install_id;
  auto id_file = read_file_bytes(folder / "install-id", 4096);
  if (id_file.status == ReadStatus::Loaded) install_id = valid_id_text(id_file.bytes);

  // The address is written before the client is set up, so it is attempted even when
  // init_analytics then fails. A silent run or a reinstall leaves the hive value untouched.
  if (!silent && !reinstall) {
    std::string setting;
    if (auto settings = read_json_object(folder / "settings.json"))
      setting = string_field(*settings, "shell.language").value_or("");
    std::string url = bye_url(product_site, resolve_language(setting), app_id, version, install_id);
    (void)plat::Hive::user().write_string("Software\\Tolvik\\" + identifier, "ByeUrl", url);
  }

  if (!init_analytics(folder, version, app_id, false, false)) end_process(0);

  UninstallFacts facts;
  facts.silent = silent;
  facts.reinstall = reinstall;
  std::error_code ec;
  // The file's presence alone counts; its content is not read here.
  facts.consented = fs::exists(folder / "consent.json", ec);
  facts.installed_at = installed_at;
  facts.now_secs = now_unix_secs();
  facts.had_install_id = install_id.has_value();
  facts.workink_click_id = done_click_id(folder / "workink.json");
  facts.workink_pc_confirmed = pc_confirmed(shared_folder() / "workink-confirmed.json");
  track_event("uninstall_started", nlohmann::ordered_json(uninstall_properties(facts)));

  // The flush must end, saves included, before the deadline thread ends the process.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // With 100 ms used, 2600 are left and the cap cuts them to 2300; with 1000 used the budget is
  // 1700; with 2800 used the result would be -100 and becomes 0, so the flush gets no negative
  // time.
  auto left = kUninstallDeadline - kUninstallSaveReserve - elapsed;
  auto budget = std::clamp(left, std::chrono::milliseconds(0), kUninstallFlushBudget);
  flush_analytics_on_exit(budget);
  end_process(0);
}

}  // namespace tolvik
