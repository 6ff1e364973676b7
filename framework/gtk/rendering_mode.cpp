#include "framework/gtk/rendering_mode.hpp"

#include <atomic>
#include <cstdlib>

namespace fw::gtk {
namespace {

std::atomic<bool> g_set_compositing{false};
std::atomic<bool> g_set_gdk_gl{false};

}  // namespace

void choose_rendering_mode() {
  // The user's own choice stands, and GTK's GL with it (a composited view needs it).
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  g_set_compositing = true;
  // With nothing composited GTK never draws with GL; its probe of the GL visuals when the
  // display opens would load Mesa into every start, a start to the tray included.
  if (!std::getenv("GDK_GL")) {
    ::setenv("GDK_GL", "disable", 1);
    g_set_gdk_gl = true;
  }
}

void keep_rendering_mode_to_ourselves(GAppLaunchContext* context) {
  if (g_set_compositing) g_app_launch_context_unsetenv(context, "WEBKIT_DISABLE_COMPOSITING_MODE");
  if (g_set_gdk_gl) g_app_launch_context_unsetenv(context, "GDK_GL");
}

}  // namespace fw::gtk
