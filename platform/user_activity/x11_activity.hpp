// What the X server tells about the user: whether the active window fills its monitor, and how
// long no key or pointer input came. Each call opens its own connection to $DISPLAY, so it may
// run on any thread; an X error on that connection fails the query instead of ending the process.
#pragma once

#include <cstdint>
#include <optional>

namespace plat {

// The active window (EWMH _NET_ACTIVE_WINDOW, else the input focus's top-level window) is in
// the EWMH fullscreen state or covers its whole monitor. Desktop and dock windows never count.
// None when there is no display or no active window, or a query fails.
std::optional<bool> x11_active_window_fullscreen();

// Milliseconds since the last input (X screensaver extension); none without the extension.
std::optional<std::uint64_t> x11_input_idle_ms();

}  // namespace plat
