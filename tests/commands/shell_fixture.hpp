// A Shell over private temporary folders and an application handle that records what the
// shell asks of it (events, exits, opened links, notifications, windows).
#pragma once

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework/app_handle.hpp"
#include "shell/log/app_log.hpp"
#include "shell/shell.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/settings_store.hpp"
#include "shell/ui_worker.hpp"
#include "shell/window/main_window.hpp"

namespace kv_test {

class FakeWindow : public fw::Window {
 public:
  std::mutex m;
  bool visible = false, minimized = false;
  int shows = 0, hides = 0, focuses = 0;
  std::optional<std::pair<int, int>> position;
  std::optional<fw::MonitorInfo> monitor = fw::MonitorInfo{"m", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};

  std::string label() const override { return "main"; }
  void show() override { std::lock_guard l(m); visible = true; ++shows; }
  void hide() override { std::lock_guard l(m); visible = false; ++hides; }
  void set_focus() override { std::lock_guard l(m); ++focuses; }
  void unminimize() override { std::lock_guard l(m); minimized = false; }
  bool is_visible() override { std::lock_guard l(m); return visible; }
  bool is_minimized() override { std::lock_guard l(m); return minimized; }
  bool is_focused() override { return false; }
  double scale_factor() override { return 1.0; }
  fw::PhysicalRect outer_rect() override { return {0, 0, 400, 600}; }
  void set_position(int x, int y) override { std::lock_guard l(m); position = {x, y}; }
  std::optional<fw::MonitorInfo> current_monitor() override { return monitor; }
  std::vector<fw::MonitorInfo> monitors() override {
    if (monitor) return {*monitor};
    return {};
  }
  void set_title(const std::string&) override {}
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
  std::shared_ptr<FakeWindow> window;
  int windows_created = 0;
  std::optional<fw::WindowOptions> last_options;
  std::function<void()> before_create;  // runs on the building thread, before the window exists
  std::string exe = "/opt/Kal vora/bin/Kalvora";
  std::function<void(const std::string&, fw::WindowEvent)> window_listener;
  config::AppContext ctx;
  std::atomic<bool> main_loop_ended{false};

  void emit(const std::string& e, const fw::Json& p) override {
    std::lock_guard l(m);
    events.emplace_back(e, p);
    cv.notify_all();
  }
  // Jobs run at once, as on the main thread, until the test ends the main loop; after that
  // they are dropped and waits give up, as the real loop does.
  void run_on_main(std::function<void()> fn) override {
    if (!main_loop_ended) fn();
  }
  bool run_on_main_and_wait(const std::function<void()>& fn) override {
    if (main_loop_ended) return false;
    fn();
    return true;
  }
  void exit(int code) override {
    std::lock_guard l(m);
    exits.push_back(code);
  }
  std::shared_ptr<fw::Window> get_window(const std::string& label) override {
    std::lock_guard l(m);
    if (label != "main") return nullptr;
    return window;
  }
  std::shared_ptr<fw::Window> create_window(const fw::WindowOptions& options, std::string*) override {
    if (before_create) before_create();
    std::lock_guard l(m);
    last_options = options;
    window = std::make_shared<FakeWindow>();
    ++windows_created;
    cv.notify_all();
    return window;
  }
  void on_window_event(std::function<void(const std::string&, fw::WindowEvent)> listener) override {
    window_listener = std::move(listener);
  }
  std::optional<std::string> notify(const std::string& t, const std::string& b) override {
    std::lock_guard l(m);
    notifications.emplace_back(t, b);
    cv.notify_all();
    return std::nullopt;
  }
  std::optional<std::string> open_url(const std::string& url) override {
    std::lock_guard l(m);
    opened.push_back(url);
    return open_error;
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
  template <typename F>
  bool wait_until(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] { return pred(); });
  }
};

// Returns once every tolvik-ui job posted before the call has run (the worker keeps their order).
inline void drain_ui_worker() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  tolvik::post_ui_job([done] { done->set_value(); });
  finished.wait();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// HOME and the XDG folders in a private temporary folder; a Shell with its data folder there.
class ShellFixture {
 public:
  ShellFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-window-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "etc-xdg").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    unsetenv("LANGUAGE");
    setenv("LANG", "de_DE.UTF-8", 1);
    data = root / "data" / "com.tolvik.kalvora";
    std::filesystem::create_directories(data);
    app.ctx.version = "0.3.5";
    app.ctx.package_name = "Kalvora";
  }
  ~ShellFixture() {
    // Notifications and window threads hold the application handle: let them end first.
    tolvik::wait_for_short_threads_for_tests(std::chrono::seconds(10));
    tolvik::clear_app_log_folder();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Builds and stores the Shell; consent_version stores a consent of that version first; tweak
  // adds the app's own tray entries or hooks.
  tolvik::Shell& make_shell(std::optional<std::uint32_t> consent_version = std::nullopt,
                            const std::function<void(tolvik::ShellConfig&)>& tweak = nullptr) {
    auto shell = new_shell(consent_version, tweak);
    app.state().manage(shell);
    return *shell;
  }
  // The same Shell, for another application handle to manage.
  std::shared_ptr<tolvik::Shell> new_shell(std::optional<std::uint32_t> consent_version = std::nullopt,
                                           const std::function<void(tolvik::ShellConfig&)>& tweak = nullptr) {
    std::optional<tolvik::ConsentRecord> record;
    if (consent_version) record = tolvik::ConsentRecord{*consent_version, 1700000000, std::nullopt, "en"};
    tolvik::ShellConfig config;
    config.width = 400;
    config.height = 600;
    config.min_width = 360;
    config.min_height = 480;
    config.app_id = "kalvora";
    config.app_name = "Kalvora";
    config.on_refresh = [this](fw::AppHandle&, bool c) { refreshes.push_back(c); };
    if (tweak) tweak(config);
    auto shell = std::make_shared<tolvik::Shell>(
        data, std::make_unique<tolvik::SettingsStore>(data / "settings.json", tolvik::SettingsMap{}),
        std::make_unique<tolvik::ConsentStore>(data / "consent.json", record), "Kalvora", config, false);
    tolvik::set_app_log_folder(data);
    return shell;
  }
  std::string log() { return read_file(data / "app.log"); }
  std::filesystem::path autostart_entry() { return root / "config" / "autostart" / "Kalvora.desktop"; }

  std::filesystem::path root, data;
  FakeApp app;
  std::vector<bool> refreshes;
};

}  // namespace kv_test
