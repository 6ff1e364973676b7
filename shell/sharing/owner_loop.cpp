#include "shell/sharing/owner_loop.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "shell/jitter.hpp"

namespace tolvik {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr auto kUnavailablePause = seconds(10);
constexpr auto kHoldBackStep = seconds(1);
constexpr auto kOlderOwnerStart = seconds(60);
constexpr std::uint64_t kFirstRetrySecs = 15;
constexpr auto kPollPeriod = seconds(30);
constexpr std::uint32_t kFailedPollsBeforeRestart = 3;
constexpr std::array<std::uint64_t, 6> kStartBackoffMinutes = {1, 2, 5, 15, 30, 60};
constexpr auto kLeastBackoffWhileStarting = seconds(300);
constexpr std::uint64_t kSharingCreditSecs = 30;
constexpr auto kWaitStep = std::chrono::milliseconds(500);

std::uint64_t next_delay(std::uint64_t delay) { return std::min<std::uint64_t>(delay, 300) * 2; }

// The owner's name comes from a file other programs write: in a log line it must stay one line.
std::string loggable(const std::string& text) {
  std::string out = text.substr(0, 200);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// One run of the loop: the state private to the thread.
class OwnerRun {
 public:
  OwnerRun(SharingStatus& status, OwnerLoopEnv& env, std::uint64_t generation)
      : status_(status), env_(env), clock_(*status.clock), generation_(generation) {}

  void run() {
    if (!hold_back()) return;
    if (!elect()) return;
    own();
    env_.release_owner();
  }

 private:
  bool current() const { return status_.generation.load() == generation_; }
  nanoseconds jitter(std::uint64_t secs) {
    return jittered_at(secs, timespec{0, static_cast<long>(clock_.wall_subsec_nanos())});
  }
  bool set_state(const char* state, std::optional<std::string> detail = std::nullopt) {
    return set_sharing_state_for(status_, generation_, state, std::move(detail));
  }
  // The detail follows a later change of the UI language.
  bool set_translated_state(const char* state, const std::string& key, const TranslationParams& params = {}) {
    auto translate = [this](const TranslatedDetail& d) { return env_.translate(d.key, d.params); };
    return set_translated_sharing_state_for(status_, generation_, state, TranslatedDetail{key, params}, translate);
  }
  bool wait(nanoseconds d) { return wait_while_current(status_, generation_, d); }

  bool hold_back() {
    return status_.hold_back.with([&](std::optional<seconds>& held) {
      auto d = std::exchange(held, std::nullopt);
      if (!d) return true;
      env_.log(fmt::format("sdk: held back for {} min after repeated crashes", d->count() / 60));
      set_translated_state(sharing_state::kWaiting, "shell.sdk.pausedAfterRestart");
      const auto start = clock_.now();
      while (clock_.now() - start < *d) {
        if (!current()) return false;
        report_sharing_state_change(status_);
        clock_.sleep_for(kHoldBackStep);
      }
      return true;
    });
  }

  // Delegated cycles until this app wins the election; false when the run ends first.
  bool elect() {
    next_consent_try_ = clock_.now();
    for (;;) {
      report_sharing_state_change(status_);
      auto election = env_.try_become_owner();
      if (election == OwnerLoopEnv::Election::Owner) return true;
      if (election == OwnerLoopEnv::Election::Unavailable) clock_.sleep_for(kUnavailablePause);
      if (!current()) return false;
      delegated_cycle();
      if (!current()) return false;
    }
  }

  void delegated_cycle() {
    auto owner = env_.read_live_owner();
    std::optional<std::string> owner_name = owner ? std::optional(owner->app_name) : std::nullopt;
    std::string before;
    bool applied = status_.fields.with([&](SharingFields& f) {
      if (!current()) return false;
      before = f.state.empty() ? sharing_state::kOff : f.state;
      f.state = sharing_state::kDelegated;
      f.detail.reset();
      f.detail_source.reset();
      f.running = true;
      f.owner = owner_name;
      return true;
    });
    if (!applied) return;
    // The transition is recorded after the status lock is released: the two locks are never held
    // together.
    if (before != sharing_state::kDelegated)
      record_sharing_transition(status_, before, sharing_state::kDelegated, std::nullopt, owner_name, std::nullopt);
    if (!handled_by_logged_)
      env_.log(fmt::format("sdk: sharing is handled by {}", loggable(owner_name.value_or("another Tolvik app"))));
    if (!delegated_since_) delegated_since_ = clock_.now();
    if (!owner_start_seen_) {
      const bool reports = owner && owner->reports_sdk_start;
      const bool started =
          reports ? owner->sdk_started_at.has_value() : clock_.now() - *delegated_since_ >= kOlderOwnerStart;
      if (started) {
        env_.log(fmt::format("sdk: the owner's SDK has started ({})",
                             reports ? "owner status file" : "older owner, delegated for a minute"));
        owner_start_seen_ = true;
        env_.raise_sdk_started();
      }
    }
    if (owner && owner->device_id) delegated_consent(*owner->device_id);
    handled_by_logged_ = true;
  }

  void delegated_consent(const std::string& device_id) {
    env_.report_device_id(device_id);
    if (clock_.now() < next_consent_try_ || env_.consent_already_recorded(device_id)) return;
    if (auto recorded = env_.record_consent(nullptr, device_id); !recorded) {
      env_.log(fmt::format("sdk: consent not recorded: {}", recorded.error()));
      next_consent_try_ = clock_.now() + jitter(delegated_consent_delay_);
      delegated_consent_delay_ = next_delay(delegated_consent_delay_);
      return;
    }
    env_.store_consent_recorded(device_id);
    env_.log("sdk: consent recorded (for the shared device)");
  }

  void own() {
    if (!current()) return;
    if (auto previous = env_.read_live_owner(); previous && previous->pid != env_.pid()) {
      env_.log(fmt::format("sdk: waiting for the previous owner ({}, pid {}) to exit", loggable(previous->app_name),
                           previous->pid));
      env_.wait_for_pid_exit(previous->pid);
    }
    write_owner_record(std::nullopt);
    env_.log("sdk: this app now shares for the PC (owner)");
    set_state(sharing_state::kStarting);
    start_watcher_once();
    auto client = create_client();
    if (!client) return;
    for (;;) {
      if (!initialize(*client)) return;
      auto device_id = after_initialize();
      if (!record_own_consent(*client, device_id)) return;
      last_start_ = clock_.now();
      restart_ = env_.start_local_service(*client, false);
      set_backoff_index(0);
      if (!poll(*client)) return;
      // Three failed polls: initialise again (it returns at once when the service answers).
    }
  }

  void write_owner_record(std::optional<std::string> device_id) {
    env_.write_owner_info(OwnerInfo{env_.app_id(), env_.app_name(), env_.pid(), std::move(device_id),
                                    clock_.unix_secs(), std::nullopt, true});
  }

  void start_watcher_once() {
    static std::atomic<bool> watcher_started{false};
    if (watcher_started.exchange(true)) return;
    if (auto started = env_.start_watcher(); !started) {
      env_.log(fmt::format("sdk: owner watcher not started: {}", started.error()));
    }
  }

  std::shared_ptr<sdk::SdkClient> create_client() {
    std::uint64_t delay = kFirstRetrySecs;
    for (;;) {
      auto made = env_.create_client();
      if (auto* client = std::get_if<std::shared_ptr<sdk::SdkClient>>(&made)) {
        auto old =
            status_.client.with([&](std::shared_ptr<sdk::SdkClient>& slot) { return std::exchange(slot, *client); });
        // A client of an earlier run would keep its update thread writing the same files.
        if (old && old != *client) env_.retire_client(std::move(old));
        env_.log(fmt::format("sdk: using the {} API key", env_.key_app_id()));
        return *client;
      }
      const auto& error = std::get<std::string>(made);
      env_.log(fmt::format("sdk: create failed: {}", error));
      set_translated_state(sharing_state::kError, "shell.sdk.startFailedDetail", {{"error", error}});
      if (!wait(jitter(delay))) return nullptr;
      status_.retry_now.store(false);
      delay = next_delay(delay);
    }
  }

  bool initialize(sdk::SdkClient& client) {
    std::uint64_t delay = kFirstRetrySecs;
    for (;;) {
      status_.retry_now.store(false);
      auto done = env_.initialize(client);
      if (done) return current();
      env_.log(fmt::format("sdk: initialize failed: {}", done.error()));
      set_translated_state(sharing_state::kError, "shell.sdk.startFailed");
      if (!wait(jitter(delay))) return false;
      delay = next_delay(delay);
    }
  }

  std::optional<std::string> after_initialize() {
    auto device = env_.native_device_id();
    std::optional<std::string> device_id;
    if (device) device_id = *device;
    if (device_id) env_.report_device_id(*device_id);
    auto version = env_.native_version();
    status_.fields.with([&](SharingFields& f) {
      f.device_id = device_id;
      f.native_version = version;
    });
    env_.log(fmt::format("sdk: initialized, native {}", version ? fmt::format("Some(\"{}\")", *version) : "None"));
    env_.log(fmt::format("sdk: domain switch {}", env_.dns_switch_on() ? "y" : "n"));
    write_owner_record(device_id);
    return device_id;
  }

  // The local service is not started before the consent for its device is on record.
  bool record_own_consent(sdk::SdkClient& client, std::optional<std::string> device_id) {
    std::uint64_t delay = kFirstRetrySecs;
    while (!env_.consent_already_recorded(device_id.value_or(""))) {
      std::optional<std::string> error;
      if (!env_.sdk_is_running(client)) {
        error = "call initialize() first";
      } else {
        auto device = env_.native_device_id();
        if (!device) {
          error = device.error();
        } else {
          // The consent is checked and recorded for the id that was actually posted.
          device_id = *device;
          if (auto recorded = env_.record_consent(&client, *device); recorded) {
            env_.store_consent_recorded(*device);
            env_.log("sdk: consent recorded");
            continue;
          } else {
            error = recorded.error();
          }
        }
      }
      env_.log(fmt::format("sdk: consent not recorded: {}", *error));
      set_translated_state(sharing_state::kError, "shell.sdk.consentFailed");
      if (!wait(jitter(delay))) return false;
      status_.retry_now.store(false);
      delay = next_delay(delay);
    }
    return current();
  }

  void set_backoff_index(std::uint64_t index) {
    backoff_index_ = index;
    backoff_.reset();
  }

  // The back-off is drawn once per attempt, so repeated polls do not pull it towards its low end.
  nanoseconds backoff() {
    if (!backoff_) backoff_ = jitter(kStartBackoffMinutes[std::min<std::uint64_t>(backoff_index_, 5)] * 60);
    return *backoff_;
  }

  // Polls until three polls in a row fail (true) or the run ends (false).
  bool poll(sdk::SdkClient& client) {
    std::uint32_t failures = 0;
    for (;;) {
      auto reply = env_.status_request(client);
      bool answered = false;
      if (auto* error = std::get_if<std::string>(&reply)) {
        ++failures;
        env_.log(fmt::format("sdk: status failed ({}): {}", failures, *error));
        if (failures >= kFailedPollsBeforeRestart) {
          env_.log("sdk: local service stopped answering, starting it again");
          set_state(sharing_state::kStarting);
          return current();
        }
      } else {
        failures = 0;
        answered = true;
        apply_status(std::get<nlohmann::json>(reply));
      }
      after_poll(client, answered);
      if (!wait(kPollPeriod)) return false;
    }
  }

  void apply_status(const nlohmann::json& reply) {
    std::int64_t code = -1;
    std::optional<std::string> error;
    if (reply.is_object()) {
      if (auto it = reply.find("current_status"); it != reply.end() && it->is_number_integer()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          code = it->get<std::int64_t>();
      }
      if (auto it = reply.find("error"); it != reply.end() && it->is_string() && !it->get<std::string>().empty())
        error = it->get<std::string>();
    }
    status_.last_status_code.set(code);
    const std::string before = current_sharing_state(status_);
    if (code == 1) {
      set_state(sharing_state::kStarting);
    } else if (code == 2) {
      set_state(sharing_state::kSharing);
    } else {
      set_state(sharing_state::kWaiting, error);
    }
    const std::string after = current_sharing_state(status_);
    if (after != before) env_.log(fmt::format("sdk: {} -> {} {}", before, after, error.value_or("")));
  }

  // A poll that got no answer credits no sharing time and does not reset the back-off.
  void after_poll(sdk::SdkClient& client, bool answered) {
    const std::string state = current_sharing_state(status_);
    if (state == sharing_state::kSharing) {
      if (!answered) return;
      status_.sharing_seconds += kSharingCreditSecs;
      status_.retry_now.store(false);
      if (backoff_index_ != 0) set_backoff_index(0);
      return;
    }
    nanoseconds wait_for = backoff();
    if (state == sharing_state::kStarting && status_.last_status_code.get() == std::optional<std::int64_t>(1))
      wait_for = std::max<nanoseconds>(wait_for, kLeastBackoffWhileStarting);
    const char* reason = nullptr;
    if (status_.retry_now.exchange(false)) {
      reason = "system event";
    } else if (clock_.now() - last_start_ >= wait_for) {
      reason = "backoff";
    }
    if (!reason) return;
    set_backoff_index(backoff_index_ + 1);
    env_.log(fmt::format("sdk: not sharing, start attempt {} ({})", backoff_index_, reason));
    restart_ = env_.start_local_service(client, restart_);
    last_start_ = clock_.now();
  }

  SharingStatus& status_;
  OwnerLoopEnv& env_;
  SharingClock& clock_;
  const std::uint64_t generation_;

  std::optional<Clock::time_point> delegated_since_;
  Clock::time_point next_consent_try_{};
  std::uint64_t delegated_consent_delay_ = kFirstRetrySecs;
  bool handled_by_logged_ = false;
  bool owner_start_seen_ = false;

  std::uint64_t backoff_index_ = 0;
  std::optional<nanoseconds> backoff_;
  Clock::time_point last_start_{};
  bool restart_ = false;
};

}  // namespace

bool wait_while_current(SharingStatus& status, std::uint64_t generation, nanoseconds duration) {
  auto& clock = *status.clock;
  const auto start = clock.now();
  for (;;) {
    // Taken before the checks: a raise after them ends the sleep below.
    const std::uint64_t seen = status.wake.seen();
    if (clock.now() - start >= duration) return status.generation.load() == generation;
    report_sharing_state_change(status);
    if (status.generation.load() != generation) return false;
    if (status.retry_now.load()) return true;
    const nanoseconds rest = duration - (clock.now() - start);
    if (clock.wakes_early())
      clock.sleep_until_woken(std::min(rest, until_sharing_report_due(status)), status.wake, seen);
    else clock.sleep_for(std::min<nanoseconds>(kWaitStep, rest));
  }
}

void sharing_owner_loop(SharingStatus& status, OwnerLoopEnv& env, std::uint64_t generation) {
  OwnerRun(status, env, generation).run();
}

}  // namespace tolvik
