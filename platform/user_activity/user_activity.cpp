#include "platform/user_activity/user_activity.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/user_activity/session_activity.hpp"
#include "platform/user_activity/x11_activity.hpp"

namespace plat {

namespace {

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr) return std::strcmp(type, "wayland") == 0;
  return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

}  // namespace

std::optional<bool> fullscreen_window_active() {
  // Under Wayland only XWayland's clients are visible this way; Mutter clears _NET_ACTIVE_WINDOW
  // while a Wayland window is active, so the answer is never a false "fullscreen".
  return x11_active_window_fullscreen();
}

std::optional<std::uint64_t> input_idle_ms() {
  if (!wayland_session()) {
    if (auto idle = x11_input_idle_ms()) return idle;
  }
  // Not XWayland's idle time under Wayland: it counts only input that went to X clients.
  if (auto idle = mutter_input_idle_ms()) return idle;
  return screensaver_input_idle_ms();
}

}  // namespace plat
