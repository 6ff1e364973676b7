/*
 * Settles at startup what became of the last update, then starts the updater thread.
 * run_update_switch picks the channel, loads the saved state and passes it to settle_pending,
 * which does no I/O itself and returns the new state with the log lines and events to send. The
 * caller sends those, cleans up after a finished install and saves the state before the thread
 * starts, so the updater does not begin on an unsettled record.
 */
#include "shell/update_switch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/startup/hive_read.hpp"

namespace tolvik {

namespace {

// How long after the hand-over a start on another version still counts as an install in progress.
constexpr std::uint64_t kSettleAfterSecs = 180;

bool trimmed_is_staging(const std::string& text) {
  std::string word(plat::trim_space(text));
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word == "staging";
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Either source can choose staging, and neither can veto the other: an environment value of
// "stable" with "Staging" in the registry still gives Staging. Other words, and unset values,
// count as stable.
ReleaseChannel choose_channel(const std::optional<std::string>& env_value,
                              const std::optional<std::string>& registry_value) {
  if (env_value && trimmed_is_staging(*env_value)) return ReleaseChannel::Staging;
  if (registry_value && trimmed_is_staging(*registry_value)) return ReleaseChannel::Staging;
  return ReleaseChannel::Stable;
}

Settlement settle_pending(State state, ReleaseChannel channel, std::uint64_t now, const std::string& running,
                          bool updated) {
  Settlement out;
  if (!state.pending) {
    out.state = std::move(state);
    return out;
  }
  Pending p = *state.pending;
  // A clock set back since the hand-over gives 0 instead of a huge unsigned difference, so the
  // install counts as just started.
  std::uint64_t elapsed = now > p.at ? now - p.at : 0;
  // Take a hand-over at 1000 and a start on the old version without --updated: at 1100 the 100 s
  // are under the limit and the pending record stays, at 1180 it counts as a failure. With
  // --updated, a wrong version counts as a failure at once.
  if (running != p.to && !updated && elapsed < kSettleAfterSecs) {
    out.log_lines.push_back(
        fmt::format("update: {} is being installed (started {} s ago); this start is not counted", p.to, elapsed));
    out.state = std::move(state);
    return out;
  }
  // From here the install is settled one way or the other, so it must not be counted again on the
  // next start. p is a copy and stays usable for the messages below.
  state.pending.reset();
  if (running != p.to) {
    if (state.fails < std::numeric_limits<std::uint32_t>::max()) ++state.fails;
    out.log_lines.push_back(fmt::format("update: installing {} did not finish; still {} (failure {} of {})", p.to,
                                        running, state.fails, kUpdateFailLimit));
    // This event names the channel chosen for this start, while update_installed names the one
    // stored with the pending install.
    out.events.emplace_back("update_failed", nlohmann::ordered_json{{"stage", "install"},
                                                                    {"error", "installer did not finish"},
                                                                    {"from", p.from},
                                                                    {"to", p.to},
                                                                    {"channel", channel_name(channel)},
                                                                    {"fails", state.fails}});
    apply_failure_pause(state, channel, now);
  } else {
    out.log_lines.push_back(fmt::format("update: installed {} (from {})", p.to, p.from));
    out.events.emplace_back("update_installed", nlohmann::ordered_json{{"from", p.from},
                                                                       {"to", p.to},
                                                                       {"channel", p.channel},
                                                                       {"rollback", p.rollback},
                                                                       {"seconds", elapsed},
                                                                       {"relaunched", updated}});
    // A finished install ends the run of failures, so the next failure counts as the first again.
    state.fails = 0;
    state.announced.reset();
    out.installed = true;
  }
  out.state = std::move(state);
  return out;
}

int remove_updater_folders(const std::filesystem::path& temp, const std::string& package_name) {
  std::error_code ec;
  std::filesystem::directory_iterator it(temp, ec);
  if (ec) return 0;
  // The dash is part of the prefix, so the package "app" matches "app-1.2-updater-x" but not
  // "apple-1.2-updater-x".
  const std::string prefix = package_name + "-";
  int removed = 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.find("-updater-") == std::string::npos) continue;
    // The temporary folder is shared: only our own real folders go, never a symlink's target.
    struct stat st {};
    // lstat looks at the entry itself, so a symlink fails the directory test; a folder owned by
    // another user is left alone too.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // A separate error code per folder, so one that cannot be deleted is just not counted and the
    // loop goes on.
    std::error_code rm_ec;
    std::filesystem::remove_all(entry.path(), rm_ec);
    if (!rm_ec) ++removed;
  }
  return removed;
}

void run_update_switch(fw::AppHandle& app, const std::filesystem::path& data_folder, const std::string& version,
                       const std::string& package_name, const std::vector<std::string>& args) {
  auto channel = choose_channel(env("TOLVIK_UPDATE_CHANNEL"), read_hkcu_string("Software\\Tolvik", "UpdateChannel"));
  bool updated = std::find(args.begin(), args.end(), "--updated") != args.end();
  auto settled = settle_pending(load_update_state(data_folder), channel, now_unix_secs(), version, updated);
  for (const auto& line : settled.log_lines) log_line(line);
  for (const auto& [name, props] : settled.events) track_event(name, props);
  if (settled.installed) {
    // Comes after the events above have been tracked, so the sender has them when it wakes.
    wake_analytics_sender();
    int removed = remove_updater_folders(plat::temp_dir(), package_name);
    if (removed > 0)
      log_line(fmt::format("update: removed {} downloaded installer folder(s) from the temp folder", removed));
  }
  // Runs before the first window: the flush must not hold it back.
  save_update_state(data_folder, settled.state, Durability::Soon);
  // Tested after settling, so a pending install is still accounted for when updates are off. Being
  // set is enough; the value is not read.
  if (std::getenv("TOLVIK_UPDATE_OFF") != nullptr) {
    log_line("update: off in this build");
    return;
  }
  log_line(fmt::format("update: channel {}, id {}", channel_name(channel), update_id()));
  // The thread outlives this call, so it gets a pointer to the app and its own copy of the
  // channel; the app must stay alive as long as the updater runs.
  fw::AppHandle* handle = &app;
  (void)plat::spawn_thread("tolvik-updater", [handle, channel] { run_updater(*handle, channel); });
}

}  // namespace tolvik
