// What the desktop session tells about the user over D-Bus and GSettings: GNOME's idle monitor
// (the input idle time on Wayland, where X clients cannot see it) and whether the desktop holds
// notifications back (do not disturb). Each query is bounded by a short D-Bus time-out.
#pragma once

#include <cstdint>
#include <optional>

namespace plat {

// Milliseconds since the last input from org.gnome.Mutter.IdleMonitor; none when unavailable.
std::optional<std::uint64_t> mutter_input_idle_ms();

// The same from org.freedesktop.ScreenSaver's GetSessionIdleTime (Plasma; whole seconds).
std::optional<std::uint64_t> screensaver_input_idle_ms();

// True when the desktop holds notifications back: the notification server's "Inhibited"
// property (Plasma), or GNOME's show-banners setting switched off. None when neither is readable.
std::optional<bool> notifications_inhibited();

}  // namespace plat
