// Test automation (WebDriver through WebKit's automation sessions), only when the process was
// started with TOLVIK_TEST_AUTOMATION=1. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::gtk {

class GtkApp;
class GtkAppWindow;

// Whether this process was started for an automation driver.
bool automation_requested();

// Lets a driver reach the app through web_context; each session gets the app's name and version
// and its browsing contexts from app (GtkApp::automation_view).
void allow_automation(WebKitWebContext* web_context, GtkApp& app);

// The driver closes its browsing contexts; in that mode the window really goes.
void close_window_on_driver_request(GtkAppWindow& window);

}  // namespace fw::gtk
