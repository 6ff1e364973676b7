/*
 * Ties WebKit's automation sessions to the app's windows. Once allow_automation has prepared a web
 * context, a session that starts is given the app's name and version, and asks automation_view for
 * a view when the driver wants a browsing context. The first request may get the existing main
 * window; later ones get a fresh blank window.
 */
#include "framework/gtk/automation.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "framework/gtk/gtk_app.hpp"

namespace fw::gtk {
namespace {

void on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (window->widget()) gtk_widget_destroy(window->widget());
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkApp*>(self)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that do not parse stay 0, so "1.4" gives 1, 4, 0 and "2.3.1-beta" gives 2, 3, 1.
  std::sscanf(app->context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

bool automation_requested() {
  const char* automation = std::getenv("TOLVIK_TEST_AUTOMATION");
  return automation && std::strcmp(automation, "1") == 0;
}

void allow_automation(WebKitWebContext* web_context, GtkApp& app) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
}

void close_window_on_driver_request(GtkAppWindow& window) {
  g_signal_connect(window.view(), "close", G_CALLBACK(on_view_close), &window);
}

WebKitWebView* GtkApp::automation_view() {
  std::shared_ptr<GtkAppWindow> pick;
  {
    // Held only for the lookup: create_window_on_main below locks the same non-recursive mutex and
    // would deadlock.
    std::lock_guard lock(windows_mutex_);
    auto main = windows_.find("main");
    // The session's first context is "main" when it exists by then; every later one (a new
    // window the driver asks for) is a blank window of its own, free to load anything, so no
    // page of the app is handed over to be sent elsewhere.
    if (!automation_started_ && main != windows_.end() && main->second->view()) pick = main->second;
    automation_started_ = true;
  }
  if (!pick) {
    WindowOptions options;
    options.label = fmt::format("automation-{}", ++automation_windows_);
    // page_uri answers an empty path with an empty address, so creation loads nothing and
    // about:blank below is the window's first load.
    options.url = "";
    options.visible = true;
    auto created = create_window_on_main(options);
    if (!created) return nullptr;
    pick = std::move(created.value());
    // With no home origin, on_navigation no longer refuses new-window requests that its verdict
    // allows.
    pick->home_origin.clear();
    pick->home_uri.clear();
    webkit_web_view_load_uri(pick->view(), "about:blank");
  }
  return pick->view();
}

}  // namespace fw::gtk
