/*
 * Computes where the window goes from plain numbers, with no state. Sums run in 64 bits and are
 * narrowed at the end, so extreme coordinates saturate instead of wrapping.
 */
#include "shell/window/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvik {
namespace {

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::int32_t placement_margin(double scale_factor) {
  double m = 12.0 * scale_factor;
  // Tested first because NaN fails both range comparisons below and would reach the cast, which is
  // undefined for it. In range, a scale of 1.3 gives 15.6 and so 15.
  if (std::isnan(m)) return 0;
  if (m >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (m <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(m));
}

WindowPosition place_main_window(const fw::PhysicalRect& work_area, double scale_factor, std::int32_t outer_width,
                                 std::int32_t outer_height, std::optional<std::int32_t> icon_left) {
  const std::int64_t x0 = work_area.x, y0 = work_area.y, w_area = work_area.width, h_area = work_area.height;
  const std::int64_t m = placement_margin(scale_factor);
  // An icon exactly in the middle counts as right: on an area from 0 to 1920, 959 goes left and
  // 960 goes right.
  const bool left =
      icon_left && static_cast<double>(*icon_left) < static_cast<double>(x0) + static_cast<double>(w_area) * 0.5;
  // With a 1920 by 1040 area at 0,0, scale 1.5 and a 400 by 600 window, the margin is 18 and the
  // right corner is x = 1920 - 400 - 18 = 1502, y = 422.
  std::int32_t x = left ? saturate(x0 + m) : saturate(x0 + w_area - outer_width - m);
  std::int32_t y = saturate(y0 + h_area - outer_height - m);
  // A window larger than the area would start outside it, for example 300 - 400 - 18 = -118; its
  // top left corner is kept on screen instead.
  x = std::max<std::int32_t>(x, work_area.x);
  y = std::max<std::int32_t>(y, work_area.y);
  return {x, y};
}

}  // namespace tolvik
