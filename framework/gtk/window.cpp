/*
 * Carries window calls over to GTK's main loop and brings GTK's signals back as window events
 * named by label. Methods that touch the widgets check window_ first, because the destroy handler
 * detaches them while the object may live on. Signal handlers keep the shown and iconified flags,
 * the frame size and the page origin, and several queries and decisions rest on these. Geometry is
 * scaled from GTK's logical pixels to physical ones on the way out, and back on the way in.
 */
#include "framework/gtk/window.hpp"

#include <algorithm>

#include "framework/gtk/bench_marks.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/main_thread.hpp"

namespace fw::gtk {
namespace {

// Never below 1, so callers can multiply and divide by it; a null widget, as after detach, counts
// as unscaled.
int scale_of(GtkWidget* widget) {
  int s = widget ? gtk_widget_get_scale_factor(widget) : 1;
  return s > 0 ? s : 1;
}

// Position and size scale alike: at scale 2, 800x600 at 100,50 becomes 1600x1200 at 200,100.
PhysicalRect physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// The index serves only as a fallback name: a monitor without a model name at index 1 is called
// "monitor-1". Rectangles use the monitor's own scale, not that of the window asking.
MonitorInfo monitor_info(GdkMonitor* monitor, int index) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model && *model ? model : "monitor-" + std::to_string(index);
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale <= 0) scale = 1;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  info.area = physical(geometry, scale);
  info.work_area = physical(work, scale);
  info.scale = scale;
  return info;
}

// A desktop may have no primary monitor configured; the first one then stands in. Null is left for
// no display or no monitors.
GdkMonitor* primary_of(GdkDisplay* display) {
  if (!display) return nullptr;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  return primary;
}

int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return 0;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // Closing never destroys the window: the listener decides (the shell hides it to the tray).
  window->app().window_event(window->label(), WindowEvent::CloseRequested);
  // TRUE stops GTK's default handling, which would destroy the toplevel.
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->app().window_event(window->label(), WindowEvent::Focused);
  return FALSE;
}

// A popup of the app's own (a select list of the page, a menu) takes a grab, and the window
// manager reports that as a focus loss of the toplevel; the app has not lost the user.
bool own_popup_open(GtkWidget* toplevel) {
  if (gtk_grab_get_current()) return true;
  bool open = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !open; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // A popup that was closed but not destroyed is still in the list, so only mapped ones count.
    if (GTK_WIDGET(w) == toplevel || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
    if (gtk_window_get_window_type(w) != GTK_WINDOW_POPUP) continue;
    if (gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_TOOLTIP) continue;  // takes no input
    open = true;
  }
  // The list belongs to the caller but the windows in it do not, so only the list is freed. The
  // loop ends through its condition rather than a return to get here.
  g_list_free(windows);
  return open;
}

gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // Nothing is reported when the popup closes either, so a listener can get Focused twice with no
  // Unfocused between.
  if (own_popup_open(widget)) return FALSE;
  window->app().window_event(window->label(), WindowEvent::Unfocused);
  return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // A window manager that ignores the missing maximise function still gets its answer.
  if (!window->maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(GTK_WINDOW(widget));
  bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // This signal comes for every kind of state change, so the old flag is compared to report
  // Minimized once per minimising. Restoring clears the flag without an event.
  bool was = window->iconified;
  window->iconified = iconified;
  if (iconified && !was) window->app().window_event(window->label(), WindowEvent::Minimized);
  return FALSE;
}

// The window manager reads the functions when it takes the window: set them on every realize.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (window->maximizable) return;
  if (GdkWindow* gdk = gtk_widget_get_window(widget))
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));  // all but
}

// The frame the window manager adds, kept while the window is on screen, so a hidden window's
// outer size still counts it.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  static_cast<GtkAppWindow*>(data)->note_frame(widget);
  return FALSE;
}

void on_show(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // The flag changes before the event goes out, so a listener that asks is_visible gets the new
  // answer; on_hide keeps the same order.
  window->shown = true;
  bench_mark_once(BenchMark::WindowShown);
  window->app().window_event(window->label(), WindowEvent::Shown);
}

void on_hide(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->shown = false;
  window->app().window_event(window->label(), WindowEvent::Hidden);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // Detached first, so that calls made while the application handles the destruction find no
  // widget instead of a dying one.
  window->detach();
  // A copy, which stays valid even if the application drops its window object during the call.
  std::string label = window->label();
  window->app().window_destroyed(label);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // Commit is the moment the new document replaces the old one. A load reported after detach is
  // ignored.
  if (event != WEBKIT_LOAD_COMMITTED || !window->widget()) return;
  const char* uri = webkit_web_view_get_uri(view);
  window->page_origin = origin_of(uri ? uri : "");
  window->app().page_committed(window->label());
  // Only a blank document gets past the navigation guard; it is no page of the app. Sent home
  // once, so a home page that fails to load cannot start a loop.
  if (window->home_origin.empty() || window->home_uri.empty()) return;
  // Traced: a blank page commits, the flag is set and home_uri loads. If another foreign page
  // commits next, nothing more is loaded; once home commits, the flag clears and a later stray is
  // sent back again.
  if (window->page_origin == window->home_origin) {
    window->sent_home = false;
  } else if (!window->sent_home) {
    window->sent_home = true;
    webkit_web_view_load_uri(view, window->home_uri.c_str());
  }
}

}  // namespace

void GtkAppWindow::show() {
  run_on_main_and_wait([this] {
    if (window_) gtk_widget_show(window_);
  });
}

void GtkAppWindow::hide() {
  run_on_main_and_wait([this] {
    if (window_) gtk_widget_hide(window_);
  });
}

void GtkAppWindow::set_focus() {
  run_on_main_and_wait([this] {
    // Presenting a hidden window would show it, so focus is given only to one that is already
    // visible.
    if (window_ && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
  });
}

// The iconified flag follows with the state signal, so is_minimized may still say true right after
// this returns.
void GtkAppWindow::unminimize() {
  run_on_main_and_wait([this] {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}

// A minimised window still counts as visible, since minimising leaves this flag alone.
bool GtkAppWindow::is_visible() { return shown; }

bool GtkAppWindow::is_minimized() { return iconified; }

bool GtkAppWindow::is_focused() {
  return call_on_main<bool>([this] { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }, false);
}

double GtkAppWindow::scale_factor() {
  return call_on_main<double>([this] { return static_cast<double>(scale_of(window_)); }, 1.0);
}

// On screen, the window manager's frame is the answer; otherwise the rectangle is put together
// from GTK's position and size plus the remembered frame. A detached window gives an empty
// rectangle.
PhysicalRect GtkAppWindow::outer_rect() {
  return call_on_main<PhysicalRect>(
      [this] {
        if (!window_) return PhysicalRect{};
        int scale = scale_of(window_);
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (gdk && gtk_widget_get_visible(window_)) {
          GdkRectangle frame;
          gdk_window_get_frame_extents(gdk, &frame);
          return physical(frame, scale);
        }
        // Not on screen: where it will go and the size it will have, with the frame it had when
        // it was last shown, so a placement keeps its margin to the frame's edge.
        GdkRectangle r{};
        gtk_window_get_position(GTK_WINDOW(window_), &r.x, &r.y);
        gtk_window_get_size(GTK_WINDOW(window_), &r.width, &r.height);
        r.width += frame_extra_width_;
        r.height += frame_extra_height_;
        return physical(r, scale);
      },
      PhysicalRect{});
}

void GtkAppWindow::note_frame(GtkWidget* toplevel) {
  GdkWindow* gdk = gtk_widget_get_window(toplevel);
  // Leaving early for a hidden window keeps the last values measured on screen, which outer_rect
  // needs later.
  if (!gdk || !gtk_widget_get_visible(toplevel)) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(toplevel), &width, &height);
  // A frame of 802x637 around a window of 800x600 gives extras of 2 and 37. A frame reported
  // smaller than the window counts as 0.
  frame_extra_width_ = std::max(0, frame.width - width);
  frame_extra_height_ = std::max(0, frame.height - height);
}

// Takes physical pixels while GTK moves in logical ones. The division drops the remainder: at
// scale 2, x = 301 moves to 150, which is physical 300.
void GtkAppWindow::set_position(int x, int y) {
  run_on_main_and_wait([this, x, y] {
    if (!window_) return;
    int scale = scale_of(window_);
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
  });
}

// A window not yet realized, or already detached, has no GDK window and is answered with the
// primary monitor. Empty only without a display or any monitor.
std::optional<MonitorInfo> GtkAppWindow::current_monitor() {
  return call_on_main<std::optional<MonitorInfo>>(
      [this]() -> std::optional<MonitorInfo> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = nullptr;
        GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
        if (gdk) monitor = gdk_display_get_monitor_at_window(display, gdk);
        if (!monitor) monitor = primary_of(display);
        if (!monitor) return std::nullopt;
        return monitor_info(monitor, index_of(display, monitor));
      },
      std::nullopt);
}

std::optional<MonitorInfo> GtkAppWindow::primary_monitor() {
  return call_on_main<std::optional<MonitorInfo>>(
      []() -> std::optional<MonitorInfo> {
        GdkDisplay* display = gdk_display_get_default();
        // primary_of accepts a null display and returns null for it, so index_of is not reached
        // without one.
        GdkMonitor* monitor = primary_of(display);
        if (!monitor) return std::nullopt;
        return monitor_info(monitor, index_of(display, monitor));
      },
      std::nullopt);
}

// The primary comes first, the others in display order: with monitor 1 as primary of three, the
// result is 1, 0, 2. Each keeps its display index, so fallback names agree with those from
// current_monitor and primary_monitor.
std::vector<MonitorInfo> GtkAppWindow::monitors() {
  return call_on_main<std::vector<MonitorInfo>>(
      [] {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        GdkMonitor* primary = primary_of(display);
        int n = gdk_display_get_n_monitors(display);
        if (primary) out.push_back(monitor_info(primary, index_of(display, primary)));
        for (int i = 0; i < n; ++i) {
          GdkMonitor* m = gdk_display_get_monitor(display, i);
          if (m != primary) out.push_back(monitor_info(m, i));
        }
        return out;
      },
      {});
}

void GtkAppWindow::set_title(const std::string& title) {
  run_on_main_and_wait([this, title] {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  });
}

// Call after attach, as both widgets are read here. The handlers hold a plain pointer to the
// window, so it must outlive the widgets' signals.
void connect_window_signals(GtkAppWindow& window) {
  GtkWidget* toplevel = window.widget();
  g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(toplevel, "focus-in-event", G_CALLBACK(on_focus_in), &window);
  g_signal_connect(toplevel, "focus-out-event", G_CALLBACK(on_focus_out), &window);
  g_signal_connect(toplevel, "window-state-event", G_CALLBACK(on_state), &window);
  g_signal_connect(toplevel, "realize", G_CALLBACK(on_realize), &window);
  g_signal_connect(toplevel, "configure-event", G_CALLBACK(on_configure), &window);
  g_signal_connect(toplevel, "show", G_CALLBACK(on_show), &window);
  g_signal_connect(toplevel, "hide", G_CALLBACK(on_hide), &window);
  g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), &window);
  g_signal_connect(window.view(), "load-changed", G_CALLBACK(on_load_changed), &window);
}

}  // namespace fw::gtk
