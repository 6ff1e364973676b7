#include "framework/gtk/rendering_mode.hpp"

#include <cstdlib>

#include "platform/desktop.hpp"

namespace fw::gtk {

void choose_rendering_mode() {
  // The user's own choice stands, and GTK's GL with it (a composited view needs it).
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
  // Ours only: a browser or software manager started for the user renders as the desktop has it.
  plat::set_own_environment("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  // With nothing composited GTK never draws with GL; its probe of the GL visuals when the
  // display opens would load Mesa into every start, a start to the tray included.
  if (!std::getenv("GDK_GL")) plat::set_own_environment("GDK_GL", "disable");
}

}  // namespace fw::gtk
