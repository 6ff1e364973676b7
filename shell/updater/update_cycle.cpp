/*
 * Drives the updater: wait out a pause, check, download, wait for an idle moment, install, then
 * sleep until the next cycle. Clocks, network and process control are reached through env_. The
 * saved State is loaded afresh before each use instead of being kept in a member, because counting
 * a failure also rewrites the file. A step that fails or finds nothing leads back to the normal
 * wait; only an install that ends the process stops the cycle.
 */
#include "shell/updater/update_cycle.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.hpp"
#include "shell/jitter.hpp"

namespace tolvik {

namespace {

// Values are in seconds and are matched to the fields by position, so a change of field order in
// CycleTimes must be made in both rows.
constexpr CycleTimes kStable{600, 21'600, 21'600, 180, 1'200, 600, 60, 180};
constexpr CycleTimes kStaging{60, 600, 600, 30, 120, 90, 20, 60};

std::uint64_t whole_secs(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

const CycleTimes& cycle_times(ReleaseChannel channel) {
  return channel == ReleaseChannel::Staging ? kStaging : kStable;
}

std::chrono::nanoseconds UpdateCycle::jitter(std::uint64_t secs) { return jittered_at(secs, env_.realtime()); }

void UpdateCycle::first_wait() { env_.sleep(jitter(times_.first_wait)); }

// Each sleep is capped and the file and clock are read again after it, so a pause that was lifted
// or a corrected clock takes effect before the old end. The logged minutes are those of the capped
// sleep, rounded down: 90 s shows as 1. The early return also keeps the unsigned subtraction from
// wrapping.
void UpdateCycle::wait_out_pause() {
  for (;;) {
    State state = load_update_state(env_.data_folder());
    std::uint64_t now = env_.now_unix();
    if (state.paused_until <= now) return;
    std::uint64_t wait = std::min(state.paused_until - now, times_.longest_pause_sleep);
    env_.log(fmt::format("update: paused after {} failures, next try in {} min", state.fails, wait / 60));
    sleep_secs(wait);
  }
}

bool UpdateCycle::run_once() {
  wait_out_pause();
  const std::string from = env_.running_version();
  Next next = Next::CycleWait;
  if (auto offer = check_rounds(from)) next = download_and_install(from, std::move(*offer));
  // No sleep here: the process is about to end, and the caller must not start another cycle after
  // false.
  if (next == Next::Ended) return false;
  env_.sleep(jitter(times_.cycle_wait));
  return true;
}

std::optional<UpdateOffer> UpdateCycle::check_rounds(const std::string& from) {
  CheckOutcome outcome = env_.check_servers();
  int attempts = 1;
  // Only a round in which no server gave a usable answer is repeated. If all fail, the servers are
  // gone through three times, with before_round2 and before_round3 as the waits between, and
  // attempts ends at 3. If the second round answers, attempts stays at 2.
  while (attempts < 3 && std::holds_alternative<std::vector<ServerError>>(outcome)) {
    auto wait = jitter(attempts == 1 ? times_.before_round2 : times_.before_round3);
    env_.log(fmt::format("update: check failed on every server ({}); try {} again in {} s",
                         join_server_errors(std::get<std::vector<ServerError>>(outcome)), attempts + 1,
                         whole_secs(wait)));
    env_.sleep(wait);
    outcome = env_.check_servers();
    ++attempts;
  }
  // Comes before the outcomes part ways, so that failed checks and those without an update are
  // reported too.
  report_day(outcome);
  const char* channel = channel_name(channel_);
  if (auto* failures = std::get_if<std::vector<ServerError>>(&outcome)) {
    std::string joined = join_server_errors(*failures);
    env_.log(fmt::format("update: check failed on every server ({} tries): {}", attempts, joined));
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& f : *failures) servers.push_back({{"host", f.host}, {"kind", f.kind}, {"error", f.error}});
    // A failed check is only reported. It does not go through record_failure, so being offline
    // does not add to the count that starts the pause. error_kind is that of the first server; the
    // list may be empty, hence the test.
    env_.track("update_failed", {{"error", plat::first_chars(joined, 300)},
                                 {"error_kind", failures->empty() ? "other" : failures->front().kind},
                                 {"servers", servers},
                                 {"stage", "check"},
                                 {"from", from},
                                 {"channel", channel},
                                 {"attempts", attempts}});
    return std::nullopt;
  }
  if (std::holds_alternative<NoUpdate>(outcome)) {
    env_.log(fmt::format("update: checked {}, nothing to install", channel));
    return std::nullopt;
  }
  auto& offer = std::get<UpdateOffer>(outcome);
  env_.log(fmt::format("update: {} available{} (running {})", offer.update.version, offer.rollback ? " (rollback)" : "",
                       from));
  return std::move(offer);
}

void UpdateCycle::report_day(const CheckOutcome& outcome) {
  std::string today = env_.local_date();
  State state = load_update_state(env_.data_folder());
  if (state.check_day == today) return;
  // The day is saved before the event is sent, so a restart between the two loses the event
  // instead of sending it twice. Later checks on the same local date return above.
  state.check_day = today;
  save_update_state(env_.data_folder(), state);
  nlohmann::json to = nullptr;
  const char* result = "none";
  if (std::holds_alternative<std::vector<ServerError>>(outcome)) result = "error";
  if (auto* offer = std::get_if<UpdateOffer>(&outcome)) {
    result = "available";
    to = offer->update.version;
  }
  env_.track("update_check", {{"result", result}, {"to", to}, {"channel", channel_name(channel_)}});
}

UpdateCycle::Next UpdateCycle::download_and_install(const std::string& from, UpdateOffer offer) {
  const std::string to = offer.update.version;
  const char* channel = channel_name(channel_);
  State state = load_update_state(env_.data_folder());
  // True as well when nothing has been announced yet, since an empty optional equals no string.
  // Only the latest version is remembered, so a retry of it stays quiet, while going from A to B
  // and back announces A again.
  if (state.announced != to) {
    env_.track("update_available", {{"from", from}, {"to", to}, {"rollback", offer.rollback}, {"channel", channel}});
    state.announced = to;
    save_update_state(env_.data_folder(), state);
  }

  auto started = env_.monotonic();
  auto downloaded = env_.download(offer);
  if (auto* error = std::get_if<fw::update::UpdateError>(&downloaded)) {
    // The download step checks the signature too, so a bad one surfaces here and is counted under
    // "verify".
    record_failure(error->is_signature_error() ? "verify" : "download", updater_error_text(*error), from, to);
    return Next::CycleWait;
  }
  std::string installer = std::move(std::get<std::string>(downloaded));
  // Measured on the monotonic clock, so a change of the system time cannot distort it. It is read
  // anew at each call, so the log and the event may differ by a second.
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(env_.monotonic() - started).count());
  };
  env_.log(fmt::format("update: {} downloaded and verified ({} KB in {} s)", to, installer.size() / 1024, elapsed()));
  env_.track("update_downloaded", {{"from", from},
                                   {"to", to},
                                   {"rollback", offer.rollback},
                                   {"channel", channel},
                                   {"bytes", installer.size()},
                                   {"seconds", elapsed()}});

  auto confirmed = wait_until_idle(offer);
  // A withdrawn release is not a failure: nothing is counted, and the next cycle checks afresh.
  if (!confirmed) return Next::CycleWait;
  // Installs with the offer from the re-check but the bytes of the first download. That fits
  // because wait_until_idle demands the same version and signature.
  return install(from, *confirmed, installer);
}

// Returns the freshly confirmed offer once the user is idle, or nothing when the release is no
// longer on offer. There is no time limit; the installer stays in memory meanwhile.
std::optional<UpdateOffer> UpdateCycle::wait_until_idle(const UpdateOffer& downloaded) {
  const std::string& to = downloaded.update.version;
  std::string last_reason;
  for (;;) {
    if (auto reason = env_.user_busy_reason(times_.idle_threshold)) {
      // The same reason is logged once, not at each poll; a changed reason is logged again.
      if (*reason != last_reason) {
        env_.log(fmt::format("update: {} ready, waiting ({})", to, *reason));
        last_reason = *reason;
      }
      sleep_secs(times_.busy_wait);
      continue;
    }
    CheckOutcome recheck = env_.check_servers();
    if (auto* failures = std::get_if<std::vector<ServerError>>(&recheck)) {
      // The download is kept: a server that is down now may answer at the next idle moment.
      env_.log(fmt::format("update: re-check before install failed: {}", join_server_errors(*failures)));
      sleep_secs(times_.after_failed_recheck);
      continue;
    }
    auto* again = std::get_if<UpdateOffer>(&recheck);
    // The signature is compared as well because a release may be replaced under the same version
    // number, and the bytes at hand would then not be the ones on offer.
    if (again == nullptr || again->update.version != to || again->update.signature != downloaded.update.signature) {
      env_.log(fmt::format("update: {} is no longer offered; not installing it", to));
      return std::nullopt;
    }
    // The re-check took a while; the user may have come back meanwhile.
    if (auto reason = env_.user_busy_reason(times_.idle_threshold)) {
      env_.log(fmt::format("update: {} ready, waiting ({}, after the re-check)", to, *reason));
      // Remembered so that the test at the top of the loop does not log the same reason a second
      // time.
      last_reason = *reason;
      sleep_secs(times_.busy_wait);
      continue;
    }
    return std::move(*again);
  }
}

UpdateCycle::Next UpdateCycle::install(const std::string& from, const UpdateOffer& offer,
                                       const std::string& installer) {
  const std::string& to = offer.update.version;
  State state = load_update_state(env_.data_folder());
  // Saved before the installer starts, because the process may end inside env_.install. The next
  // run finds this entry and settles it with settle_pending.
  state.pending = Pending{from, to, channel_name(channel_), offer.rollback, env_.now_unix()};
  save_update_state(env_.data_folder(), state);
  env_.log(fmt::format("update: installing {} (from {}), relaunch hidden", to, from));

  InstallResult result;
  // Checked again because the bytes may have waited a long time for an idle moment. On an error
  // the installer is not started.
  result.error = env_.verify(offer, installer);
  if (!result.error) result = env_.install(offer, installer);
  // The pending entry stays in the file on this path, for the next run to settle.
  if (result.started) return Next::Ended;

  // Clears the entry so that the next run does not settle an install that never began. This save
  // must come before record_failure, which reads the file afresh; saving this copy afterwards
  // would undo the new count.
  state = load_update_state(env_.data_folder());
  state.pending.reset();
  save_update_state(env_.data_folder(), state);
  record_failure("install", result.error ? updater_error_text(*result.error) : "installer did not start", from, to);
  // Set once the hand-off hook has run. By then sharing has been stopped and the restart
  // registration removed, so this process cannot simply carry on. If the failure came before the
  // hook, the flag is clear and the cycle goes on.
  if (env_.installer_launched()) {
    env_.log("update: installer did not start; restarting the app");
    env_.flush_analytics(std::chrono::milliseconds(1500));
    env_.relaunch_and_exit();
    // Reached only with an environment whose relaunch_and_exit returns; the system one ends the
    // process.
    return Next::Ended;
  }
  return Next::CycleWait;
}

void UpdateCycle::record_failure(const std::string& stage, const std::string& text, const std::string& from,
                                 const std::string& to) {
  // The count and a pause that falls due are in the file before anything is logged or sent. After
  // a third failure in a row, wait_out_pause of the next cycle finds the pause there: seven days
  // on stable, one hour on staging.
  auto record = count_update_failure(env_.data_folder(), channel_, stage, text, from, to, env_.now_unix());
  env_.log(record.log_line);
  env_.track("update_failed", record.event);
}

}  // namespace tolvik
