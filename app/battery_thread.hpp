// The app's state and its battery thread: reads the battery on a schedule, keeps the latest
// snapshot, stores a daily reading, notifies at 80 %, sets the tray tooltip and emits
// battery://state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/battery_snapshot.hpp"
#include "app/refresh_channel.hpp"
#include "app/sample_mode.hpp"
#include "framework/builder.hpp"
#include "platform/poison_mutex.hpp"

namespace kalvora {

struct AppServices;
struct Translator;

// Managed once per application; each field has its own lock, and nothing holds two at once.
struct AppState {
  plat::Locked<std::optional<BatterySnapshot>> snapshot;
  plat::Locked<RefreshSender> refresh_sender;
  plat::Locked<bool> report_running;
  SampleMode sample_mode = kRealBattery;  // fixed at start
};

// The set-up hook: registers AppState and starts the thread "battery". The error text when the
// thread cannot be started.
fw::SetupHook setup_battery(SampleMode sample_mode);

// Asks the battery thread to read now; does nothing before AppState exists.
void wake_battery_thread(fw::AppHandle& app);
// The shell's on_refresh hook (the consent state does not matter here).
void refresh_hook(fw::AppHandle& app, bool consent);
// The shell's on_tooltip hook: sets the tooltip from the latest snapshot, even when unchanged.
void push_tray_tooltip(fw::AppHandle& app);

std::string tooltip_text(const BatterySnapshot& snapshot, const Translator& text);

}  // namespace kalvora
