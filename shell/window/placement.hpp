// Where the main window goes when it is shown from hidden: the bottom corner of the work area
// on the side of the tray icon. Pure arithmetic, so it is easy to check for every screen.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/window.hpp"

namespace tolvik {

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// 12 logical pixels in physical pixels, truncated toward zero with saturation; NaN gives 0.
std::int32_t placement_margin(double scale_factor);

// work_area and the window's outer size in physical pixels; icon_left is the tray icon's left
// edge when a rectangle is known. Left corner when the icon sits left of the middle, else right;
// never above or left of the work area.
WindowPosition place_main_window(const fw::PhysicalRect& work_area, double scale_factor, std::int32_t outer_width,
                                 std::int32_t outer_height, std::optional<std::int32_t> icon_left);

}  // namespace tolvik
