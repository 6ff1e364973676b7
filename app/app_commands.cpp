/*
 * Answers the window's commands and gathers the battery properties for statistics. Short commands
 * are answered at once on the calling thread, while get_history and run_report move to spawn_task
 * because they read files; the report itself moves on to spawn_blocking. The commands meet in
 * AppState, which holds the latest snapshot, the sample mode and the report_running flag. A report
 * run takes that flag first and then hands it to a ReportRun, whose end both clears the flag and
 * sends the answer.
 */
#include "app/app_commands.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <string>

#include "app/app_services.hpp"
#include "app/battery_loop.hpp"
#include "app/battery_report.hpp"
#include "app/battery_thread.hpp"
#include "app/history.hpp"
#include "platform/panic.hpp"

namespace kalvora {
namespace {

// Replies carry fw::Json; going through the text keeps the key order whenever fw::Json keeps it.
fw::Json to_reply(const std::string& compact) { return fw::Json::parse(compact); }

// A missing AppState reads as having no snapshot, so callers need only one check.
std::optional<BatterySnapshot> snapshot_copy(const std::shared_ptr<AppState>& state) {
  if (!state) return std::nullopt;
  return state->snapshot.get();
}

// Sample and real data come from separate sources and separate report files, so they never mix in
// one reply. Without an AppState the real files are read.
void get_history(fw::AppHandle& app, fw::Responder reply) {
  auto state = app.state().try_get<AppState>();
  auto svc = app_services(app);
  const bool sample = state && is_sample(state->sample_mode);
  const std::filesystem::path dir = svc->data_dir(app);

  nlohmann::ordered_json j;
  j["sample"] = sample;
  auto readings = nlohmann::ordered_json::array();
  std::optional<Report> report;
  if (sample) {
    for (const auto& r : sample_history(svc->clock.local_today(), snapshot_copy(state)))
      readings.push_back(reading_to_json(r));
    report = read_report_json(dir / "report-sample.json");
  } else {
    if (auto list = read_history(history_path(dir))) {
      // A file written by hand may hold more than the writer keeps: the newest ones go out.
      const std::size_t skip = list->size() > kHistoryCap ? list->size() - kHistoryCap : 0;
      // With kHistoryCap + 3 readings skip is 3, so output starts at index 3 and keeps the file's
      // order.
      for (std::size_t i = skip; i < list->size(); ++i) readings.push_back(reading_to_json((*list)[i]));
    }
    report = read_report_json(dir / "report.json");
  }
  j["readings"] = std::move(readings);
  // Parsing the text nests the report as an object instead of a quoted string; a missing or
  // unreadable report becomes null.
  j["report"] = report ? nlohmann::ordered_json::parse(report_to_json(*report)) : nullptr;
  // The replace handler swaps invalid UTF-8 for a substitute character, where the default one
  // would throw and lose the reply.
  reply.resolve(to_reply(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

// One report run from its start to its answer. Whatever happens to the job (an error, a panic,
// a pool that drops it), the destructor sends the event, clears the flag and answers, so a
// failed run never leaves the next one refused.
class ReportRun {
 public:
  // Construct this only after report_running has been set: the destructor clears the flag without
  // asking who set it.
  ReportRun(std::shared_ptr<AppState> state, std::shared_ptr<AppServices> svc, fw::Responder reply, bool sample)
      : state_(std::move(state)), svc_(std::move(svc)), reply_(std::move(reply)), sample_(sample) {}
  // A copy would answer a second time and could clear the flag while the job still runs.
  ReportRun(const ReportRun&) = delete;
  ReportRun& operator=(const ReportRun&) = delete;
  ~ReportRun() {
    if (!outcome_) outcome_ = stopped("the report job was dropped");
    const bool ok = outcome_->report.has_value();
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    props["ok"] = ok;
    props["sample"] = sample_;
    svc_->track_event("battery_report_run", props);
    // The flag falls before the answer goes out, so a caller that starts another run on receiving
    // it is not refused.
    state_->report_running.with([](bool& running) { running = false; });
    if (ok) reply_.resolve(to_reply(report_to_json(*outcome_->report)));
    else reply_.reject(outcome_->error);
  }

  // Only stores the outcome; a later call replaces it, and nothing is sent until destruction.
  void finish(ReportOutcome outcome) { outcome_ = std::move(outcome); }
  // Leaves report empty, which is what sends the destructor down the reject branch.
  ReportOutcome stopped(const std::string& why) const {
    ReportOutcome o;
    o.error = svc_->text.translate_with("app.error.reportStopped", {{"error", why}});
    return o;
  }

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<AppServices> svc_;
  fw::Responder reply_;
  bool sample_;
  std::optional<ReportOutcome> outcome_;
};

void run_report(fw::AppHandle& app, fw::Responder reply) {
  auto svc = app_services(app);
  auto state = app.state().try_get<AppState>();
  if (!state) {
    reply.reject(svc->text.translate_with("app.error.reportStopped", {{"error", "the battery reader is not running"}}));
    return;
  }
  // Test and set share one with call; split in two, they would let two commands both see false and
  // both start.
  const bool started = state->report_running.with([](bool& running) {
    if (running) return false;
    running = true;
    return true;
  });
  if (!started) {
    reply.reject(svc->text.translate("app.error.reportRunning"));
    return;
  }
  const SampleMode mode = state->sample_mode;
  // From here on the flag belongs to run, so an exception further down still clears it. The job is
  // a std::function, which must be copyable, hence a shared_ptr around the non-copyable ReportRun.
  auto run = std::make_shared<ReportRun>(state, svc, std::move(reply), is_sample(mode));
  // Taken before the job is queued, so a sample report describes the reading at the time of the
  // command.
  std::optional<BatterySnapshot> snapshot = snapshot_copy(state);
  const std::filesystem::path dir = svc->data_dir(app);
  ReportEnv env{svc->clock, svc->text, svc->report_program(app), svc->spawn_child, svc->report_timing};

  svc->spawn_blocking([run, snapshot = std::move(snapshot), dir, mode, env = std::move(env)]() mutable {
    try {
      run->finish(build_battery_report(snapshot, dir, mode, env));
    } catch (const plat::PanicUnwind& p) {
      // The pool ends the panic; the answer goes out when it lets go of this job.
      run->finish(run->stopped(p.message));
      throw;
    } catch (const std::exception& e) {
      // An ordinary exception ends here and becomes the error answer; it does not reach the pool.
      run->finish(run->stopped(e.what()));
    }
    // The answer goes out when the last holder lets go, here or in the pool.
    run.reset();
  });
}

}  // namespace

void app_invoke_handler(fw::AppHandle& app, const fw::Invoke& call, fw::Responder reply) {
  const std::string& cmd = call.command;
  if (cmd == "refresh") {
    wake_battery_thread(app);
    reply.resolve(nullptr);
  } else if (cmd == "get_state") {
    auto snap = snapshot_copy(app.state().try_get<AppState>());
    // Having no reading yet is not an error: the reply is null.
    reply.resolve(snap ? to_reply(snapshot_to_json(*snap)) : fw::Json(nullptr));
  } else if (cmd == "get_history") {
    fw::AppHandle* handle = &app;
    // The task keeps a plain pointer, so the AppHandle must outlive it. The lambda is mutable so
    // that its copy of reply can be moved out.
    app_services(app)->spawn_task([handle, reply]() mutable { get_history(*handle, std::move(reply)); });
  } else if (cmd == "run_report") {
    fw::AppHandle* handle = &app;
    app_services(app)->spawn_task([handle, reply]() mutable { run_report(*handle, std::move(reply)); });
  } else {
    reply.reject("command " + cmd + " not found");
  }
}

// Unknown values are sent as null rather than 0 or false, except history_days, which is 0 when no
// history can be read.
nlohmann::ordered_json app_analytics_props(fw::AppHandle& app) {
  using Json = nlohmann::ordered_json;
  auto state = app.state().try_get<AppState>();
  auto svc = app_services(app);
  const std::optional<BatterySnapshot> snap = snapshot_copy(state);
  const auto history = read_history(history_path(svc->data_dir(app)));

  Json j = Json::object();
  j["battery_present"] = snap ? Json(snap->has_battery) : nullptr;
  std::optional<double> pct;
  if (snap && snap->health) {
    // Rounded to a whole percent: 48200 of 52400 mWh is 91.98 and goes out as 92.
    const double r = std::round(*snap->health);
    if (std::isfinite(r)) pct = r;
  }
  j["kalvora_pct"] = pct ? Json(*pct) : nullptr;
  j["battery_cycles"] = snap && snap->cycles ? Json(*snap->cycles) : nullptr;
  j["notify_at_80_on"] = notify_at_80_enabled(svc->settings_get(app, "notifyAt80"));
  // Counts the readings as read, without the cap that get_history applies.
  j["history_days"] = history ? history->size() : 0;
  j["sample_data"] = state ? Json(is_sample(state->sample_mode)) : nullptr;
  return j;
}

}  // namespace kalvora
