// How the web views draw, decided for the whole process before GTK and WebKit start. Once a web
// context exists WebKit has already brought up GL in this process; a per-view setting then only
// keeps it from being used.
#pragma once

namespace fw::gtk {

// Turns composited (GL) rendering off for this process and the web processes it starts, unless
// the user has set WEBKIT_DISABLE_COMPOSITING_MODE, whose value then stands. The pages are small
// and static: composited rendering costs Mesa, its threads and memory for nothing. Programs
// started for the user (platform/desktop) go without these settings. Call before gtk_init, while
// no other thread reads the environment.
void choose_rendering_mode();

}  // namespace fw::gtk
