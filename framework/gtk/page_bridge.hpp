// The native end of the page bridge in a web view: the bridge script in the app's own frames,
// their messages handed to the dispatcher, its reply envelopes handed back to the page. Main
// thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::gtk {

class GtkAppWindow;

// A content manager for a new view of window, with the bridge script and the message handler
// that passes the page's calls to the window's application. The caller owns the reference.
WebKitUserContentManager* bridge_content_manager(GtkAppWindow& window);

}  // namespace fw::gtk
