/*
 * Puts up to four questions to an activity source and stops at the first that shows the user busy,
 * so later ones may not be asked.
 */
#include "shell/sharing/user_activity.hpp"

#include "platform/user_activity/session_activity.hpp"
#include "platform/user_activity/user_activity.hpp"

namespace tolvik {

namespace {

class SystemActivity : public ActivitySource {
 public:
  explicit SystemActivity(fw::AppHandle& app) : app_(app) {}
  std::optional<bool> main_window_visible() override {
    // With no main window the answer is none, which busy_reason counts as not open.
    auto window = app_.get_window("main");
    if (!window) return std::nullopt;
    return window->is_visible();
  }
  std::optional<bool> fullscreen_window_active() override { return plat::fullscreen_window_active(); }
  std::optional<bool> notifications_inhibited() override { return plat::notifications_inhibited(); }
  std::optional<std::uint64_t> input_idle_ms() override { return plat::input_idle_ms(); }

 private:
  fw::AppHandle& app_;
};

}  // namespace

std::optional<std::string> busy_reason(ActivitySource& source, std::uint64_t idle_threshold_secs) {
  if (source.main_window_visible().value_or(false)) return "window open";
  if (source.fullscreen_window_active().value_or(false)) return "fullscreen app";
  if (source.notifications_inhibited().value_or(false)) return "presentation, game or focus assist";
  auto idle = source.input_idle_ms();
  // Whole seconds only: with a threshold of 300, an idle time of 299,999 ms gives 299 and still
  // counts as active, while 300,000 ms passes.
  if (!idle || *idle / 1000 < idle_threshold_secs) return "user active";
  return std::nullopt;
}

std::optional<std::string> user_busy_reason(fw::AppHandle& app, std::uint64_t idle_threshold_secs) {
  SystemActivity source(app);
  return busy_reason(source, idle_threshold_secs);
}

}  // namespace tolvik
