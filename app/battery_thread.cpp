/*
 * Runs the battery loop on its own thread: each pass checks consent, reads the source, builds a
 * snapshot and hands it to the history, the 80 % rule, the tray and the page. Pack data and status
 * rows are cached between passes, since they are refreshed less often than the power status. The
 * wait after a pass depends on consent and window visibility, and a message on the refresh channel
 * cuts it short. Setup must register the services and the shared state before the thread starts,
 * because the loop looks them up there.
 */
#include "app/battery_thread.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/battery_loop.hpp"
#include "app/sample_battery.hpp"
#include "platform/thread.hpp"

namespace kalvora {

namespace {
constexpr auto kStaticEvery = std::chrono::seconds(600);
constexpr auto kConsentWait = std::chrono::milliseconds(30000);
constexpr auto kVisibleWait = std::chrono::milliseconds(5000);
constexpr auto kHiddenWait = std::chrono::milliseconds(60000);
}  // namespace

// Fires once per plugged-in spell, and only after charging was seen below 80. Charging at 78 arms
// it, 80 returns true, and a later dip to 79 does not arm it again because `notified` holds until
// the plug is pulled. Plugging in at 85 never fires unless the level first falls below 80 and
// charges.
bool EightyRule::step(const BatterySnapshot& s) {
  const bool plugged = s.has_battery && s.ac_online == true;
  if (!plugged) {
    armed = false;
    notified = false;
    return false;
  }
  // A missing percentage leaves the state alone, so 79, unknown, 81 still fires at 81.
  if (!s.percent) return false;
  if (*s.percent < 80) {
    if (s.state == ChargeState::Charging && !notified) armed = true;
    return false;
  }
  const bool fire = armed;
  if (armed) notified = true;
  armed = false;
  return fire;
}

// Only a stored JSON true turns the notice on; a missing value, 1 or "true" counts as off.
bool notify_at_80_enabled(const std::optional<nlohmann::json>& value) {
  return value && value->is_boolean() && value->get<bool>();
}

std::string tooltip_text(const BatterySnapshot& s, const Translator& text) {
  if (!s.has_battery) return text.translate("app.tooltip.noBattery");
  const std::string state = charge_state_text(s.state);
  std::string t = s.percent
                      ? text.translate_with("app.tooltip.percent." + state, {{"percent", std::to_string(*s.percent)}})
                      : text.translate("app.tooltip.noPercent." + state);
  if (s.health && std::isfinite(*s.health)) {
    // Clamped to 0..100 around the rounding: 103.2 gives 100, 87.5 gives 88 and -3 gives 0. The
    // finite check above matters because converting NaN to int is undefined.
    const double h = std::max(0.0, std::round(std::min(*s.health, 100.0)));
    t = text.translate_with("app.tooltip.withHealth", {{"status", t}, {"health", std::to_string(static_cast<int>(h))}});
  }
  return t;
}

BatteryLoop::BatteryLoop(fw::AppHandle& app, std::shared_ptr<AppServices> services, SampleMode mode,
                         std::unique_ptr<plat::battery::BatterySource> source)
    : app_(app), svc_(std::move(services)), mode_(mode), source_(std::move(source)) {
  if (!source_ && is_sample(mode_)) {
    std::shared_ptr<AppServices> svc = svc_;
    // The lambda holds its own shared pointer, so the services live at least as long as the source
    // that asks them for the time.
    source_ = std::make_unique<SampleBatterySource>(mode_, [svc] { return svc->clock.unix_secs(); });
  }
  if (source_) session_.emplace(*source_);
}

bool BatteryLoop::window_visible() {
  auto w = app_.get_window("main");
  return w && w->is_visible() && !w->is_minimized();
}

BatteryLoop::PassResult BatteryLoop::run_pass() {
  PassResult pass;
  // Without consent nothing is read, stored or emitted, and the default result selects the consent
  // wait.
  if (!svc_->has_current_consent(app_)) return pass;
  pass.consented = true;
  pass.visible = window_visible();

  const bool sample = is_sample(mode_);
  PowerStatus power = source_ ? read_power_status(*source_) : PowerStatus{};
  const bool skip_wmi = power.no_system_battery;
  if (skip_wmi) {
    // Drops cached data so that an absent battery's old values do not reach the snapshot.
    packs_.clear();
    rows_.clear();
  }

  if (!skip_wmi && session_) {
    const auto now = svc_->clock.steady_now();
    if (forced_ || !last_static_ || now - *last_static_ >= kStaticEvery) {
      auto r = read_static_data(*session_);
      if (auto err = std::get_if<std::string>(&r)) svc_->log_error("battery: info: " + *err);
      else packs_ = std::move(std::get<0>(r));
      // Set after a failed read too, so an error is retried after 600 seconds or on a forced pass
      // rather than every 5 seconds; the earlier packs stay in use meanwhile.
      last_static_ = now;
    }
    if (forced_ || pass.visible) {
      auto r = read_status_rows(*session_);
      if (auto err = std::get_if<std::string>(&r)) svc_->log_error("battery: status: " + *err);
      else rows_ = std::move(std::get<0>(r));
    }
  }

  BatterySnapshot snap = build_snapshot(power, packs_, rows_, sample, svc_->clock.unix_secs());

  // Sample readings must not mix with the real daily history.
  if (!sample) {
    if (auto reading = daily_reading_of(snap, svc_->clock.local_today())) {
      store_daily_reading(history_path(svc_->data_dir(app_)), *reading, svc_->clock.unix_secs(), last_stored_,
                          [this](const std::string& line) {
                            // A file that stays unreadable is tried every pass; it is told once.
                            if (line == last_history_line_) return;
                            last_history_line_ = line;
                            svc_->log_error(line);
                          });
    }
  }

  // The rule steps before the setting is looked up, so it follows the battery even while notices
  // are off. Crossing 80 with the setting off uses up that notice; enabling it at 85 does not
  // bring it back.
  if (eighty_.step(snap) && notify_at_80_enabled(svc_->settings_get(app_, "notifyAt80"))) {
    svc_->notify(app_, svc_->text.translate("app.notify.eighty.title"), svc_->text.translate("app.notify.eighty.body"));
  }

  std::string tip = tooltip_text(snap, svc_->text);
  if (tip != last_tooltip_) {
    svc_->set_tray_tooltip(app_, tip);
    last_tooltip_ = std::move(tip);
  }

  // Serialized before the next line moves `snap` away.
  const std::string payload = snapshot_to_json(snap);
  if (auto state = app_.state().try_get<AppState>()) state->snapshot.set(std::move(snap));
  try {
    app_.emit("battery://state", fw::Json::parse(payload));
  } catch (const std::exception&) {
    // An emit that fails is of no consequence: the next pass sends a fresh reading.
  }
  return pass;
}

std::chrono::milliseconds BatteryLoop::wait_after(const PassResult& pass) {
  if (!pass.consented) return kConsentWait;
  return pass.visible ? kVisibleWait : kHiddenWait;
}

// Decides whether the loop goes on and whether the next pass ignores the cache age and window
// visibility. While consent is missing every wake-up forces, so the first consented pass reads
// everything at once.
bool BatteryLoop::after_wait(RecvResult result, RefreshReceiver& receiver, bool consent_gate) {
  if (result == RecvResult::Closed) return false;
  if (consent_gate) {
    forced_ = true;
    return true;
  }
  if (result == RecvResult::Message) {
    // Requests that piled up are answered by a single forced pass.
    receiver.drain();
    forced_ = true;
  } else {
    forced_ = false;
  }
  return true;
}

void BatteryLoop::run(RefreshReceiver& receiver, const WaitFn& wait) {
  for (;;) {
    const PassResult pass = run_pass();
    const auto d = wait_after(pass);
    const RecvResult r = wait ? wait(receiver, d) : receiver.recv_for(d);
    if (!after_wait(r, receiver, !pass.consented)) return;
  }
}

fw::SetupHook setup_battery(SampleMode sample_mode) {
  return [sample_mode](fw::AppHandle& app) -> std::optional<std::string> {
    app.state().manage(make_app_services());
    std::shared_ptr<AppServices> svc = app.state().try_get<AppServices>();

    RefreshChannel channel = make_refresh_channel();
    auto state = std::make_shared<AppState>();
    state->refresh_sender.set(std::move(channel.sender));
    state->sample_mode = sample_mode;
    app.state().manage(std::move(state));

    auto receiver = std::make_shared<RefreshReceiver>(std::move(channel.receiver));
    // The thread keeps this raw pointer, so the app handle must outlive the loop.
    fw::AppHandle* handle = &app;
    auto started = plat::spawn_thread("battery", [handle, svc, sample_mode, receiver] {
      // Sample mode makes its own source in the loop.
      std::unique_ptr<plat::battery::BatterySource> source;
      if (!is_sample(sample_mode) && svc->make_battery_source) source = svc->make_battery_source();
      BatteryLoop loop(*handle, svc, sample_mode, std::move(source));
      loop.run(*receiver);
    });
    if (!started.ok()) return started.error();
    return std::nullopt;
  };
}

void wake_battery_thread(fw::AppHandle& app) {
  auto state = app.state().try_get<AppState>();
  if (!state) return;
  // The send result is ignored: if the loop has ended, there is nobody left to wake.
  state->refresh_sender.with([](RefreshSender& s) { (void)s.send(); });
}

void refresh_hook(fw::AppHandle& app, bool) { wake_battery_thread(app); }

// Rebuilds the tooltip from the last stored snapshot without a new reading, and does nothing until
// a pass has stored one.
void push_tray_tooltip(fw::AppHandle& app) {
  auto state = app.state().try_get<AppState>();
  if (!state) return;
  std::optional<BatterySnapshot> snap = state->snapshot.get();
  if (!snap) return;
  auto svc = app_services(app);
  svc->set_tray_tooltip(app, tooltip_text(*snap, svc->text));
}

}  // namespace kalvora
