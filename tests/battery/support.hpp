// Fakes for the battery app's tests: an application handle, a main window, services with a
// hand-driven clock, English texts from the real table, and a private temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_services.hpp"
#include "framework/app_handle.hpp"

namespace kvtest {

class FakeWindow : public fw::Window {
 public:
  std::atomic<bool> visible{false};
  std::atomic<bool> minimized{false};
  std::string label() const override { return "main"; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  void set_focus() override {}
  void unminimize() override { minimized = false; }
  bool is_visible() override { return visible; }
  bool is_minimized() override { return minimized; }
  bool is_focused() override { return false; }
  double scale_factor() override { return 1.0; }
  fw::PhysicalRect outer_rect() override { return {}; }
  void set_position(int, int) override {}
  std::optional<fw::MonitorInfo> current_monitor() override { return std::nullopt; }
  std::vector<fw::MonitorInfo> monitors() override { return {}; }
  void set_title(const std::string&) override {}
};

struct Emitted {
  std::string event;
  std::string payload;  // compact JSON
};

class FakeApp : public fw::AppHandle {
 public:
  std::shared_ptr<FakeWindow> window;  // null: no main window
  void emit(const std::string& event, const fw::Json& payload) override {
    std::lock_guard l(mutex);
    events.push_back({event, payload.dump()});
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool run_on_main_and_wait(const std::function<void()>& fn) override {
    fn();
    return true;
  }
  void exit(int) override {}
  std::shared_ptr<fw::Window> get_window(const std::string& label) override {
    return label == "main" ? window : nullptr;
  }
  std::shared_ptr<fw::Window> create_window(const fw::WindowOptions&, std::string*) override { return nullptr; }
  void on_window_event(std::function<void(const std::string&, fw::WindowEvent)>) override {}
  std::optional<std::string> notify(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::string executable_path() const override { return {}; }

  std::vector<Emitted> emitted() {
    std::lock_guard l(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<Emitted> events;
};

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records what the app did through its services.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> tooltips;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> tracked;
  std::vector<std::string> errors;
  std::map<std::string, nlohmann::json> settings;
  bool consent = true;
  std::uint64_t unix_secs = 1773000000;  // 2026-03-08
  std::chrono::year_month_day today{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{8}};
  std::chrono::steady_clock::time_point steady{};
  std::vector<std::chrono::milliseconds> sleeps;
};

// The English table of the app, with placeholders filled as the shell fills them.
kalvora::Translator english();

// Services over the recorder: the clock is the recorder's (sleep advances it), files live in
// data_dir, tasks run on their own threads.
std::shared_ptr<kalvora::AppServices> fake_services(std::shared_ptr<Recorder> rec, std::filesystem::path data_dir);

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace kvtest
