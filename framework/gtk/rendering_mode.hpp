// How the web views draw, decided for the whole process before GTK and WebKit start. Once a web
// context exists WebKit has already brought up GL in this process; a per-view setting then only
// keeps it from being used.
#pragma once

#include <gio/gio.h>

namespace fw::gtk {

// Turns composited (GL) rendering off for this process and the web processes it starts, unless
// the user has set WEBKIT_DISABLE_COMPOSITING_MODE, whose value then stands. The pages are small
// and static: composited rendering costs Mesa, its threads and memory for nothing. Call before
// gtk_init, while no other thread reads the environment.
void choose_rendering_mode();

// Takes what choose_rendering_mode set out of the environment of programs started through
// context (a browser opening a link should render as the user's desktop has it).
void keep_rendering_mode_to_ourselves(GAppLaunchContext* context);

}  // namespace fw::gtk
