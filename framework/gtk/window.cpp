#include "framework/gtk/gtk_app.hpp"

#include <algorithm>

#include "framework/gtk/main_thread.hpp"

namespace fw::gtk {
namespace {

int scale_of(GtkWidget* widget) {
  int s = widget ? gtk_widget_get_scale_factor(widget) : 1;
  return s > 0 ? s : 1;
}

PhysicalRect physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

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
    if (window_ && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkAppWindow::unminimize() {
  run_on_main_and_wait([this] {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}

bool GtkAppWindow::is_visible() { return shown; }

bool GtkAppWindow::is_minimized() { return iconified; }

bool GtkAppWindow::is_focused() {
  return call_on_main<bool>([this] { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }, false);
}

double GtkAppWindow::scale_factor() {
  return call_on_main<double>([this] { return static_cast<double>(scale_of(window_)); }, 1.0);
}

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
  if (!gdk || !gtk_widget_get_visible(toplevel)) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(toplevel), &width, &height);
  frame_extra_width_ = std::max(0, frame.width - width);
  frame_extra_height_ = std::max(0, frame.height - height);
}

void GtkAppWindow::set_position(int x, int y) {
  run_on_main_and_wait([this, x, y] {
    if (!window_) return;
    int scale = scale_of(window_);
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
  });
}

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
        GdkMonitor* monitor = primary_of(display);
        if (!monitor) return std::nullopt;
        return monitor_info(monitor, index_of(display, monitor));
      },
      std::nullopt);
}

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

}  // namespace fw::gtk
