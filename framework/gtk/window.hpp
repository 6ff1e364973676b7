// One toplevel of the GTK back end with its web view, and the signals that report its events to
// the application. Internal to the framework.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>

#include "framework/window.hpp"

namespace fw::gtk {

class GtkApp;

// Widgets are touched on the main thread only.
class GtkAppWindow : public Window, public std::enable_shared_from_this<GtkAppWindow> {
 public:
  GtkAppWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  void show() override;
  void hide() override;
  void set_focus() override;
  void unminimize() override;
  bool is_visible() override;
  bool is_minimized() override;
  bool is_focused() override;
  double scale_factor() override;
  PhysicalRect outer_rect() override;
  void set_position(int x, int y) override;
  std::optional<MonitorInfo> current_monitor() override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<MonitorInfo> primary_monitor() override;
  void set_title(const std::string& title) override;

  GtkApp& app() const { return app_; }
  // Main thread only.
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void attach(GtkWidget* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
    shown = false;
    iconified = false;
  }
  // Kept by the main loop's show, hide and state signals, so that any thread reads them without
  // a round trip through the loop (the battery thread asks on every pass).
  std::atomic<bool> shown{false};
  std::atomic<bool> iconified{false};
  bool maximizable = true;
  // Main thread: remembers how much the window manager's frame adds to the window's size.
  void note_frame(GtkWidget* toplevel);
  // Origin of the document the view last committed: a navigation in progress has not
  // replaced the page that is still able to call.
  std::string page_origin;
  // The origin and first page the window was built for; the view never leaves that origin.
  // Empty for the blank windows an automation driver asks for.
  std::string home_origin;
  std::string home_uri;
  bool sent_home = false;

 private:
  GtkApp& app_;
  const std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int frame_extra_width_ = 0, frame_extra_height_ = 0;  // logical pixels, main thread
};

// Connects the attached toplevel's and view's signals to the application's window events; they
// live as long as the widgets.
void connect_window_signals(GtkAppWindow& window);

}  // namespace fw::gtk
