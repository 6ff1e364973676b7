// The running application on GTK3 + WebKitGTK: the main loop with its run events and the
// windows. The asset scheme, the page bridge, the page guards and automation are in files of their
// own beside this one. Internal to the framework.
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
#include "framework/gtk/asset_scheme.hpp"
#include "framework/gtk/window.hpp"
#include "platform/result.hpp"

namespace fw::gtk {

class GtkApp : public AppHandle {
 public:
  GtkApp(config::AppContext context, const std::vector<Plugin>& plugins, CommandHandler app_handler);
  ~GtkApp() override;

  void run_on_main(std::function<void()> fn) override;
  bool run_on_main_and_wait(const std::function<void()>& fn) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  plat::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  void on_window_event(std::function<void(const std::string& label, WindowEvent)> listener) override;
  plat::Status<> notify(const std::string& title, const std::string& body) override;
  std::string executable_path() const override;
  const config::AppContext& context() const override { return context_; }

  // Runs set-ups, the loop and the run events; returns the exit code.
  int run(const SetupHook& app_setup);

  // Main thread only, for the window and bridge glue.
  void window_event(const std::string& label, WindowEvent event);
  void window_destroyed(const std::string& label);
  void page_committed(const std::string& label);
  // A page's call through the bridge (page_bridge.cpp).
  void dispatch_message(GtkAppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // The view for the automation driver's next browsing context (automation.cpp).
  WebKitWebView* automation_view();
  bool automation() const { return automation_; }

 protected:
  void emit_impl(const std::string& event, const Json& payload) override;
  void exit_impl(int code) override;
  plat::Status<> open_url_impl(const std::string& url) override;

 private:
  plat::Result<std::shared_ptr<GtkAppWindow>> create_window_on_main(const WindowOptions& options);
  // Created on first use, on the main thread.
  WebKitWebContext* web_context();
  void set_default_icon();
  void send_run_event(RunEvent event);

  config::AppContext context_;
  std::vector<Plugin> plugins_;
  std::mutex acl_mutex_;
  EventRegistry events_;
  Dispatcher dispatcher_;
  AssetScheme assets_{context_};
  const bool automation_;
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
