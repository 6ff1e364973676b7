// Whether the user may be disturbed now (the updater installs, which closes and restarts the
// app, only then), and if not, why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"

namespace tolvik {

// What the check asks of the system; a failed query answers none.
class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  virtual std::optional<bool> main_window_visible() = 0;
  virtual std::optional<bool> fullscreen_window_active() = 0;
  virtual std::optional<bool> notifications_inhibited() = 0;
  virtual std::optional<std::uint64_t> input_idle_ms() = 0;
};

// "window open", "fullscreen app", "presentation, game or focus assist" or "user active", in
// this order; none when the user may be disturbed. An unreadable idle time counts as active;
// every other failed query lets its test pass.
std::optional<std::string> busy_reason(ActivitySource& source, std::uint64_t idle_threshold_secs);

// busy_reason over this app's window "main" and the desktop session. Blocks briefly: the window
// test waits for the main loop.
std::optional<std::string> user_busy_reason(fw::AppHandle& app, std::uint64_t idle_threshold_secs);

}  // namespace tolvik
