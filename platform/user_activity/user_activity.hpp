// The system's answers that the user-activity check needs, from whichever source this session
// has: X11 on an X session, GNOME's idle monitor or the freedesktop screensaver on Wayland.
#pragma once

#include <cstdint>
#include <optional>

namespace plat {

// A fullscreen window is active; none when this session cannot tell (on Wayland only X
// clients can be seen).
std::optional<bool> fullscreen_window_active();

// Milliseconds since the last keyboard or pointer input; none when no source can tell.
std::optional<std::uint64_t> input_idle_ms();

}  // namespace plat
