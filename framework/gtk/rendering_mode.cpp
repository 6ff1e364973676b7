#include "framework/gtk/rendering_mode.hpp"

#include <cstdlib>

namespace fw::gtk {

void choose_rendering_mode() {
  // The user's own choice stands, and GTK's GL with it (a composited view needs it).
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // With nothing composited GTK never draws with GL; its probe of the GL visuals when the
  // display opens would load Mesa into every start, a start to the tray included.
  ::setenv("GDK_GL", "disable", 0);
}

}  // namespace fw::gtk
