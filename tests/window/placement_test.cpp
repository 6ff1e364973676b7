/*
 * Checks the arithmetic that puts the main window into a lower corner of the work area, and the
 * margin it keeps there, with plain numbers and no window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/window/placement.hpp"

namespace tolvik {
namespace {

// Sizes are already scaled pixels, and icon_left uses the same coordinates as the work area.
struct PlacementCase {
  const char* name;
  fw::PhysicalRect work;
  double scale;
  int w, h;
  std::optional<int> icon_left;
  WindowPosition want;
};

// The icon is compared with the middle of the work area, not of the screen: for x 1920 and width
// 1280 that is 2560, so an icon at 2000 is left and x becomes 1920 + 12 = 1932. A window too large
// for the area starts at its edge, as 1040 - 1200 - 12 would be negative.
TEST(Placement, CornerFollowsTheIconSide) {
  const fw::PhysicalRect work{0, 0, 1920, 1040};
  const PlacementCase cases[] = {
      {"icon on the left half", work, 1.0, 400, 600, 100, {12, 428}},
      {"icon on the right half", work, 1.0, 400, 600, 1800, {1508, 428}},
      {"icon exactly at the middle", work, 1.0, 400, 600, 960, {1508, 428}},
      {"icon one pixel left of the middle", work, 1.0, 400, 600, 959, {12, 428}},
      {"no icon rectangle", work, 1.0, 400, 600, std::nullopt, {1508, 428}},
      {"scale 1.5 gives an 18 px margin", work, 1.5, 600, 900, std::nullopt, {1302, 122}},
      {"scale 1.25 truncates 15", work, 1.25, 500, 750, 10, {15, 275}},
      {"work area off the origin", {1920, 24, 1280, 776}, 1.0, 400, 600, 2000, {1932, 188}},
      {"window taller than the work area", work, 1.0, 400, 1200, std::nullopt, {1508, 0}},
      {"window wider than the work area", work, 1.0, 2000, 600, std::nullopt, {0, 428}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_main_window(c.work, c.scale, c.w, c.h, c.icon_left), c.want) << c.name;
  }
}

TEST(Placement, MarginSaturatesAndNaNIsZero) {
  EXPECT_EQ(placement_margin(1.0), 12);
  EXPECT_EQ(placement_margin(2.0), 24);
  EXPECT_EQ(placement_margin(std::nan("")), 0);
  EXPECT_EQ(placement_margin(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(placement_margin(-1e300), std::numeric_limits<std::int32_t>::min());
  // A huge margin must not wrap the position around: it clamps to the work area.
  auto p = place_main_window({100, 50, 800, 600}, 1e300, 400, 300, std::nullopt);
  EXPECT_EQ(p, (WindowPosition{100, 50}));
}

}  // namespace
}  // namespace tolvik
