// What a web view of the app refuses its page and the desktop: navigations away from the
// window's own origin, frames of other origins inside the app's pages, drops of links and files,
// and the browser's own context menu. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::gtk {

class GtkAppWindow;

// Connects the guards to a freshly built view of the window; they live as long as the view.
void guard_view(GtkAppWindow& window, WebKitWebView* view);

}  // namespace fw::gtk
