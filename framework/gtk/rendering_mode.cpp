#include "framework/gtk/rendering_mode.hpp"

#include <cstdlib>

namespace fw::gtk {

void choose_rendering_mode() {
  // The third argument keeps a value the user gave, even an empty one.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace fw::gtk
