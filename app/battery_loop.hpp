// The body of the thread "battery", one pass at a time, so that tests can drive it with fakes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_services.hpp"
#include "app/battery_readings.hpp"
#include "app/battery_thread.hpp"
#include "app/history.hpp"
#include "app/sample_mode.hpp"

namespace kalvora {

// The two flags of the once-per-charge notification at 80 %.
struct EightyRule {
  bool armed = false;
  bool notified = false;
  // True when this reading should notify (the setting decides whether it is shown).
  bool step(const BatterySnapshot& snapshot);
};

bool notify_at_80_enabled(const std::optional<nlohmann::json>& value);

using WaitFn = std::function<RecvResult(RefreshReceiver&, std::chrono::milliseconds)>;

class BatteryLoop {
 public:
  BatteryLoop(fw::AppHandle& app, std::shared_ptr<AppServices> services, SampleMode mode,
              std::unique_ptr<plat::battery::BatterySource> source);

  struct PassResult {
    bool consented = false;
    bool visible = false;
  };
  // Steps 1 to 11 of one pass: reads, stores, notifies, sets the tooltip and emits.
  PassResult run_pass();
  // How long the thread waits after a pass.
  static std::chrono::milliseconds wait_after(const PassResult& pass);
  // What a finished wait means for the next pass; false when the channel is closed.
  bool after_wait(RecvResult result, RefreshReceiver& receiver, bool consent_gate);
  // Passes until the channel closes.
  void run(RefreshReceiver& receiver, const WaitFn& wait = {});

  bool forced() const { return forced_; }
  const std::optional<DayReading>& last_stored() const { return last_stored_; }
  const EightyRule& eighty() const { return eighty_; }

 private:
  bool window_visible();

  fw::AppHandle& app_;
  std::shared_ptr<AppServices> svc_;
  SampleMode mode_;
  std::unique_ptr<plat::battery::BatterySource> source_;
  std::optional<WmiSession> session_;

  bool forced_ = true;
  std::optional<std::chrono::steady_clock::time_point> last_static_;
  std::vector<WmiPack> packs_;
  std::vector<WmiStatusRow> rows_;
  std::string last_tooltip_;
  EightyRule eighty_;
  std::optional<DayReading> last_stored_;
  std::string last_history_line_;
};

}  // namespace kalvora
