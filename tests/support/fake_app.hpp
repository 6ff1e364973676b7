// The one fake application handle of the tests: it records what is asked of it (events, exits,
// opened links, notifications, windows) and runs main-loop jobs at once, as on the main thread,
// until the test ends the loop. The rules of emit, open_url and exit are the framework's own
// (AppHandle), so the fake keeps them as the real application does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"

namespace kvtest {

// A window that remembers what was done to it; no monitor when the test says so.
class FakeWindow : public fw::Window {
 public:
  std::mutex m;
  std::atomic<bool> visible{false};
  std::atomic<bool> minimized{false};
  int shows = 0, hides = 0, focuses = 0;
  std::optional<std::pair<int, int>> position;
  std::optional<fw::MonitorInfo> monitor = fw::MonitorInfo{"m", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};

  std::string label() const override { return "main"; }
  void show() override {
    std::lock_guard l(m);
    visible = true;
    ++shows;
  }
  void hide() override {
    std::lock_guard l(m);
    visible = false;
    ++hides;
  }
  void set_focus() override {
    std::lock_guard l(m);
    ++focuses;
  }
  void unminimize() override { minimized = false; }
  bool is_visible() override { return visible; }
  bool is_minimized() override { return minimized; }
  bool is_focused() override { return false; }
  double scale_factor() override { return 1.0; }
  fw::PhysicalRect outer_rect() override { return {0, 0, 400, 600}; }
  void set_position(int x, int y) override {
    std::lock_guard l(m);
    position = {x, y};
  }
  std::optional<fw::MonitorInfo> current_monitor() override { return monitor; }
  std::vector<fw::MonitorInfo> monitors() override {
    if (monitor) return {*monitor};
    return {};
  }
  void set_title(const std::string&) override {}
};

struct Emitted {
  std::string event;
  std::string payload;  // compact JSON
};

class FakeApp : public fw::AppHandle {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, fw::Json>> events;
  std::vector<int> exits;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::optional<std::string> open_error;
  std::shared_ptr<FakeWindow> window;  // null: no main window
  // Set: create_window fails with this text (a test without windows).
  std::optional<std::string> create_error;
  int windows_created = 0;
  std::optional<fw::WindowOptions> last_options;
  std::function<void()> before_create;  // runs on the building thread, before the window exists
  std::string exe = "/opt/Kal vora/bin/Kalvora";
  std::function<void(const std::string&, fw::WindowEvent)> window_listener;
  config::AppContext ctx;
  // Once set, jobs for the main loop are dropped and waits give up, as after the real loop.
  std::atomic<bool> main_loop_ended{false};

  void run_on_main(std::function<void()> fn) override {
    if (!main_loop_ended) fn();
  }
  bool run_on_main_and_wait(const std::function<void()>& fn) override {
    if (main_loop_ended) return false;
    fn();
    return true;
  }
  std::shared_ptr<fw::Window> get_window(const std::string& label) override {
    std::lock_guard l(m);
    if (label != "main") return nullptr;
    return window;
  }
  plat::Result<std::shared_ptr<fw::Window>> create_window(const fw::WindowOptions& options) override {
    if (create_error) return plat::fail(*create_error);
    if (before_create) before_create();
    std::lock_guard l(m);
    last_options = options;
    window = std::make_shared<FakeWindow>();
    ++windows_created;
    cv.notify_all();
    return std::shared_ptr<fw::Window>(window);
  }
  void on_window_event(std::function<void(const std::string&, fw::WindowEvent)> listener) override {
    window_listener = std::move(listener);
  }
  plat::Status<> notify(const std::string& t, const std::string& b) override {
    std::lock_guard l(m);
    notifications.emplace_back(t, b);
    cv.notify_all();
    return plat::kOk;
  }
  std::string executable_path() const override { return exe; }
  const config::AppContext& context() const override { return ctx; }

  std::vector<fw::Json> payloads(const std::string& event) {
    std::lock_guard l(m);
    std::vector<fw::Json> out;
    for (auto& [e, p] : events)
      if (e == event) out.push_back(p);
    return out;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard l(m);
    std::vector<Emitted> out;
    for (auto& [e, p] : events) out.push_back({e, p.dump()});
    return out;
  }
  template <typename F>
  bool wait_until(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] { return pred(); });
  }

 protected:
  void emit_impl(const std::string& e, const fw::Json& p) override {
    std::lock_guard l(m);
    events.emplace_back(e, p);
    cv.notify_all();
  }
  void exit_impl(int code) override {
    std::lock_guard l(m);
    exits.push_back(code);
  }
  plat::Status<> open_url_impl(const std::string& url) override {
    std::lock_guard l(m);
    opened.push_back(url);
    if (open_error) return plat::fail(*open_error);
    return plat::kOk;
  }
};

}  // namespace kvtest
