/*
 * Decides a confirmation job from the stored record and the install facts, then drives it until it
 * ends. The spawned thread gathers the facts and calls run_confirmation, which saves a changed
 * decision before Worker starts looping. Each pass reads the clock anew and checks the window,
 * readiness, system events and the due time, in that order, before an attempt claims the machine,
 * sends and saves the job. Clock, waits, sending and reporting go through ConfirmationEnv, so the
 * loop itself never touches the process-wide signals.
 */
#include "shell/workink/worker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "platform/thread.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/statistics/analytics_client.hpp"
#include "shell/statistics/analytics_service.hpp"
#include "shell/workink/sources.hpp"
#include "shell/workink/transport.hpp"
#include "shell/workink/wake.hpp"

namespace tolvik::workink {

using nlohmann::ordered_json;

std::atomic<bool> confirmation_worker_running{false};

// Steps through a fixed table and stays on its last entry: 1 failure gives 60 s, 3 give 300 s, 7
// or more give 3600 s. Zero is handled apart because the index is fails - 1 and would wrap.
std::uint64_t retry_delay(std::uint32_t fails) {
  constexpr std::uint64_t kDelays[] = {60, 120, 300, 600, 900, 1800, 3600};
  if (fails == 0) return kDelays[0];
  return kDelays[std::min<std::uint32_t>(fails, 7) - 1];
}

std::optional<std::string> campaign_source(const std::optional<std::string>& campaign) {
  if (campaign && *campaign == "workink") return std::string("tagged");
  return std::nullopt;
}

Job new_job(std::string source, std::optional<std::string> installer_name, std::uint64_t anchor) {
  Job job;
  job.source = std::move(source);
  job.installer_name = std::move(installer_name);
  job.anchor = anchor;
  job.state = job_state::kPending;
  return job;
}

// A tagged installer name is looked at first, then the stored job, then the campaign in the
// statistics state. No value means there is nothing to confirm.
std::optional<Job> decide_job(std::uint64_t now, const std::optional<Job>& stored, const JobFacts& facts) {
  if (campaign_source(facts.installer_campaign)) {
    if (!stored) return new_job("tagged", facts.installer_name, now);
    if (stored->installer_name == facts.installer_name) return stored;
    // With a different installer name, a job that ended as done or revoked still stands. In any
    // other state, pending included, it is replaced by a new job whose window starts now.
    if (stored->state == job_state::kDone || stored->state == job_state::kRevoked) return stored;
    return new_job("tagged", facts.installer_name, now);
  }
  if (stored) return stored;
  if (facts.analytics && campaign_source(facts.analytics->campaign)) {
    std::uint64_t installed = facts.analytics->installed_at;
    // An install time of 0 or one that is not in the past counts as now, so the window can't start
    // in the future. With now at 200,000, an install at 150,000 leaves 36,400 s; one at 100,000
    // closed at 186,400 and gives no job.
    std::uint64_t anchor = installed != 0 && installed < now ? installed : now;
    if (now >= anchor + kWindowSecs) return std::nullopt;
    return new_job("tagged", facts.installer_name, anchor);
  }
  return std::nullopt;
}

namespace {

// Gives 0 when the clock has gone back, where the unsigned difference would wrap to a huge number.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

ordered_json nullable_status(const std::optional<std::uint16_t>& status) {
  return status ? ordered_json(*status) : ordered_json(nullptr);
}

// Works on its own copy of the job and saves it through write_job. The place and the environment
// are held by reference, so both must outlive the worker.
class Worker {
 public:
  Worker(const WorkerPlace& place, Job job, ConfirmationEnv& env) : place_(place), job_(std::move(job)), env_(env) {}

  void run() {
    for (;;) {
      std::uint64_t now = env_.now();
      // Tested before readiness, so a job also expires when consent or the sharing SDK never came.
      if (now >= window_end()) {
        finish_job(job_, job_state::kExpired, now);
        write_job(place_.data_folder, job_);
        release_claim(place_.shared_folder, place_.app_id);
        give_up(now, "window_closed");
        return;
      }
      if (!env_.ready()) {
        // The wait is capped at what is left of the window, so expiry is noticed on time: with 500
        // s left it asks for 500 s, not 3,600. The difference can't wrap, since now is below the
        // window's end here.
        wait(std::min(window_end() - now, kNotReadyWaitSecs));
        continue;
      }
      // A resume or a network change suggests a failing job may now get through.
      if (env_.take_event_seen() && job_.fails > 0 && job_.next_try > now + kEventRetrySecs) {
        // Reading the event flag also clears it, so an event is used up even if the job has no
        // failures or is due within 10 s. The try is only ever moved forward: one due in 900 s
        // becomes due in 10 s.
        job_.next_try = now + kEventRetrySecs;
        wait(kEventRetrySecs);
        continue;
      }
      // A wake can end this wait early; the next pass then finds next_try still ahead and waits
      // for the rest.
      if (job_.next_try > now) {
        wait(job_.next_try - now);
        continue;
      }
      if (attempt(now)) return;
    }
  }

 private:
  std::uint64_t window_end() const { return job_.anchor + kWindowSecs; }
  // At least one second, so a zero can't turn the loop into a busy one.
  void wait(std::uint64_t secs) { env_.wait(std::max<std::uint64_t>(secs, 1)); }

  // One attempt; true when the worker ends.
  bool attempt(std::uint64_t now) {
    // The claim comes before the send, so nothing goes out while the result is Busy or Handled.
    // Busy moves the next try 300 s on and counts neither as an attempt nor as a failure.
    switch (claim_pc(place_.shared_folder, place_.app_id, now)) {
      case ClaimResult::Busy:
        job_.next_try = now + kBusyRetrySecs;
        write_job(place_.data_folder, job_);
        return false;
      case ClaimResult::Handled:
        finish_job(job_, job_state::kOtherApp, now);
        write_job(place_.data_folder, job_);
        env_.log("workink: this PC already confirmed through another Tolvik app; not confirming");
        give_up(now, "pc_confirmed");
        return true;
      case ClaimResult::Claimed: break;
    }

    Reply reply = env_.send();
    ReplyClass outcome = classify_reply(reply);
    // The send blocks, so the clock is read again and the retry delays count from the answer
    // rather than from the start of the attempt.
    now = env_.now();
    job_.attempts += 1;
    apply(outcome, now);
    // A retry due at or after the window's end could not be made, so the job expires now instead
    // of waiting for it. With 3,000 s left, a delay of 3,600 s ends it.
    if (job_.state == job_state::kPending && job_.next_try >= window_end()) {
      finish_job(job_, job_state::kExpired, now);
    }
    // Logging can set shape_logged in the job, so it has to come before write_job.
    log_attempt(reply);
    update_marker(now);
    write_job(place_.data_folder, job_);
    env_.track("workink_confirm", attempt_properties(reply, outcome, now));

    if (job_.state == job_state::kPending) return false;
    if (job_.state == job_state::kDone) {
      if (job_.click_id) {
        env_.log("workink: confirmed, click id stored");
      } else {
        env_.log(fmt::format("workink: confirmed, but the answer has no click id (keys {}); it can't be revoked",
                             keys_text(reply_keys(reply.body))));
      }
    } else {
      // The empty reason is tracked as null; the final state carries the cause.
      give_up(now, "");
    }
    return true;
  }

  // Changes only the job in memory. The caller can still turn a pending result into an expired one
  // before the marker and the job file are written.
  void apply(const ReplyClass& outcome, std::uint64_t now) {
    switch (outcome.kind) {
      case ReplyClass::Kind::Done:
        job_.last_status = 200;
        job_.click_id = outcome.click_id;
        job_.confirmed_at = now;
        finish_job(job_, job_state::kDone, now);
        return;
      case ReplyClass::Kind::NotFound: {
        // Noted before first_404 is set, so a first 404 gets another try in any case. With the
        // first at 1,000, one at 2,680 is 1,680 s old and tries again; one at 2,800 reaches 1,800
        // s and ends the job. Other failures in between do not restart this count.
        bool seen_before = job_.first_404.has_value();
        job_.last_status = 404;
        job_.last_error.reset();
        // The service did answer, so a later failure starts again at the 60 s delay.
        job_.fails = 0;
        if (!seen_before) job_.first_404 = now;
        if (seen_before && since(now, *job_.first_404) >= kNotFoundForSecs) {
          finish_job(job_, job_state::kNotFound, now);
        } else {
          job_.next_try = now + kNotFoundRetrySecs;
        }
        return;
      }
      case ReplyClass::Kind::Revoked:
        job_.last_status = 409;
        finish_job(job_, job_state::kRevoked, now);
        return;
      case ReplyClass::Kind::Rejected:
        job_.last_status = outcome.status;
        finish_job(job_, job_state::kRejected, now);
        return;
      case ReplyClass::Kind::Retry:
        job_.last_status = outcome.status;
        job_.last_error = outcome.text;
        // Stops at the maximum, as a wrap to 0 would bring back the shortest delay.
        if (job_.fails < UINT32_MAX) job_.fails += 1;
        job_.next_try = now + retry_delay(job_.fails);
        return;
    }
  }

  // Only an answer with a status uses up the one detailed line, so attempts without a reply do not
  // hide the shape of the first real answer.
  void log_attempt(const Reply& reply) {
    if (reply.status && !job_.shape_logged) {
      job_.shape_logged = true;
      env_.log(fmt::format("workink: first answer: status {}, keys {}, body {}", *reply.status,
                           keys_text(reply_keys(reply.body)), short_text(reply.body)));
      return;
    }
    std::string what =
        reply.status ? std::to_string(*reply.status) : fmt::format("no answer ({})", short_text(reply.body));
    env_.log(fmt::format("workink: attempt {}: {}", job_.attempts, what));
  }

  // Done and revoked are recorded in the shared marker, while the other failed ends release the
  // claim. A pending job changes nothing here, so its claim is kept between tries.
  void update_marker(std::uint64_t now) {
    const std::string& s = job_.state;
    if (s == job_state::kDone) {
      write_marker_state(place_.shared_folder, place_.app_id, "confirmed", job_.click_id, now);
    } else if (s == job_state::kRevoked) {
      write_marker_state(place_.shared_folder, place_.app_id, "revoked", std::nullopt, now);
    } else if (s == job_state::kRejected || s == job_state::kNotFound || s == job_state::kExpired) {
      release_claim(place_.shared_folder, place_.app_id);
    }
  }

  ordered_json attempt_properties(const Reply& reply, const ReplyClass& outcome, std::uint64_t now) {
    bool done = outcome.kind == ReplyClass::Kind::Done;
    bool has_click = done && outcome.click_id.has_value();
    ordered_json keys = ordered_json::array();
    for (auto& key : reply_keys(reply.body)) keys.push_back(key);
    ordered_json p = ordered_json::object();
    p["status"] = nullable_status(reply.status);
    p["result"] = class_name(outcome.kind);
    p["has_click_id"] = has_click;
    p["attempts"] = job_.attempts;
    p["seconds_since_install"] = since(now, job_.anchor);
    p["source"] = job_.source;
    p["response_keys"] = std::move(keys);
    if (!reply.status) p["error"] = short_text(reply.body);
    if (has_click) p["workink_click_id"] = *outcome.click_id;
    if (done) {
      ordered_json set = ordered_json::object();
      set["workink_confirmed_at"] = statistics::utc_iso_timestamp(now);
      set["install_source"] = "workink";
      set["workink_confirmed"] = true;
      if (has_click) set["workink_click_id"] = *outcome.click_id;
      p["$set"] = std::move(set);
    }
    return p;
  }

  // Only reports the end: each caller has finished and saved the job before, so the state and last
  // status read here are the final ones.
  void give_up(std::uint64_t now, std::string_view reason) {
    std::string last = job_.last_status ? fmt::format("Some({})", *job_.last_status) : "None";
    env_.log(fmt::format("workink: gave up: {} (last status {}, {} attempts)", job_.state, last, job_.attempts));
    ordered_json p = ordered_json::object();
    p["final"] = job_.state;
    p["status"] = nullable_status(job_.last_status);
    p["attempts"] = job_.attempts;
    p["reason"] = reason.empty() ? ordered_json(nullptr) : ordered_json(std::string(reason));
    p["seconds_since_install"] = since(now, job_.anchor);
    p["source"] = job_.source;
    env_.track("workink_confirm_failed", p);
  }

  const WorkerPlace& place_;
  Job job_;
  ConfirmationEnv& env_;
};

class SystemConfirmationEnv final : public ConfirmationEnv {
 public:
  explicit SystemConfirmationEnv(std::function<void()> register_listener)
      : register_listener_(std::move(register_listener)) {}

  std::uint64_t now() override { return now_unix_secs(); }
  // Neither flag is ever set back, so once this is true it stays true for the process.
  bool ready() override { return consent_wake_sent.load() && sharing_wake_sent.load(); }
  bool take_event_seen() override { return confirmation_event_seen.exchange(false); }
  void wait(std::uint64_t secs) override {
    // The cap keeps a huge value from overflowing the signed duration or the deadline. A wait cut
    // short does no harm, since the loop checks the due time again.
    wait_for_confirmation_wake(
        std::chrono::seconds(static_cast<long long>(std::min<std::uint64_t>(secs, kWindowSecs))));
  }
  Reply send() override {
    const auto& settings = config::build_settings();
    return send_confirmation(std::string(settings.confirm_base_url), std::string(settings.confirm_request_key));
  }
  void log(std::string_view line) override { log_line(line); }
  void track(const std::string& name, const ordered_json& properties) override {
    track_event(name, properties);
    wake_analytics_sender();
  }
  void register_listener() override {
    // Static, so it is shared by all instances: a later worker in the same process does not add a
    // second listener.
    static std::once_flag once;
    std::call_once(once, [&] {
      if (register_listener_) register_listener_();
    });
  }

 private:
  std::function<void()> register_listener_;
};

}  // namespace

void run_confirmation(const WorkerPlace& place, const JobFacts& facts, ConfirmationEnv& env) {
  std::uint64_t now = env.now();
  std::optional<Job> stored = read_job(place.data_folder);
  std::optional<Job> job = decide_job(now, stored, facts);
  if (!job) return;
  // Saved before the first wait, so a restart finds the same anchor and the window does not start
  // over.
  if (!stored || !(*stored == *job)) write_job(place.data_folder, *job);
  // A job that ended in an earlier run stops here, before a listener is registered or anything is
  // sent.
  if (is_final(*job)) return;
  env.log(fmt::format("workink: {} install, confirm window until {}", job->source,
                      statistics::utc_iso_timestamp(job->anchor + kWindowSecs)));
  env.register_listener();
  Worker(place, std::move(*job), env).run();
}

void start_install_confirmation(fw::AppHandle&, const std::filesystem::path& data_folder, const std::string& identifier,
                                const std::string& app_id) {
  if (confirmation_worker_running.exchange(true)) return;
  // The strings and the path are copied into the thread, which runs on after the caller's
  // references may be gone.
  auto started = plat::spawn_thread("tolvik-workink", [data_folder, identifier, app_id] {
    // Declared first and so destroyed last: the flag is cleared only after the environment and the
    // sources are gone.
    struct Running {
      ~Running() { confirmation_worker_running.store(false); }
    } running;
    ConfirmationSources sources = confirmation_sources(identifier);
    SystemConfirmationEnv env(sources.register_listener);
    JobFacts facts = sources.facts ? sources.facts() : JobFacts{};
    run_confirmation(WorkerPlace{data_folder, statistics::shared_folder(), app_id}, facts, env);
  });
  // The thread body never ran, so its guard can't clear the flag; left set, it would block later
  // starts.
  if (!started.ok()) confirmation_worker_running.store(false);
}

}  // namespace tolvik::workink
