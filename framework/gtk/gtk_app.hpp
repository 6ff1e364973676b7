// The running application on GTK3 + WebKitGTK: windows, the asset scheme, the page bridge and
// the run events. Internal to the framework.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/builder.hpp"
#include "framework/dispatcher.hpp"

namespace fw::gtk {

class GtkApp;

// One toplevel with its web view. Widgets are touched on the main thread only.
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

class GtkApp : public AppHandle {
 public:
  GtkApp(config::AppContext context, const std::vector<Plugin>& plugins, CommandHandler app_handler);
  ~GtkApp() override;

  void run_on_main(std::function<void()> fn) override;
  bool run_on_main_and_wait(const std::function<void()>& fn) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  std::shared_ptr<Window> create_window(const WindowOptions& options, std::string* error) override;
  void on_window_event(std::function<void(const std::string& label, WindowEvent)> listener) override;
  std::optional<std::string> notify(const std::string& title, const std::string& body) override;
  std::string executable_path() const override;
  const config::AppContext& context() const override { return context_; }

  // Runs set-ups, the loop and the run events; returns the exit code.
  int run(const SetupHook& app_setup);

  // Main thread only, for the window and bridge glue.
  void window_event(const std::string& label, WindowEvent event);
  void window_destroyed(const std::string& label);
  void dispatch_message(GtkAppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void page_committed(const std::string& label);
  WebKitWebView* automation_view();
  bool automation() const { return automation_; }

 protected:
  void emit_impl(const std::string& event, const Json& payload) override;
  void exit_impl(int code) override;
  std::optional<std::string> open_url_impl(const std::string& url) override;

 private:
  std::shared_ptr<GtkAppWindow> create_window_on_main(const WindowOptions& options, std::string* error);
  // Created on first use, on the main thread.
  WebKitWebContext* web_context();
  void set_default_icon();
  void send_run_event(RunEvent event);
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);

  config::AppContext context_;
  std::vector<Plugin> plugins_;
  std::mutex acl_mutex_;
  EventRegistry events_;
  Dispatcher dispatcher_;
  std::string csp_;
  bool automation_ = false;
  WebKitWebContext* web_context_ = nullptr;

  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkAppWindow>> windows_;
  std::vector<std::function<void(const std::string&, WindowEvent)>> window_listeners_;  // main thread
  std::mutex listeners_mutex_;
  int automation_windows_ = 0;
  bool automation_started_ = false;  // main thread: the session's first context was handed out

  std::atomic<int> exit_code_{0};
};

}  // namespace fw::gtk
