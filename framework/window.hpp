// Window operations as the shell and the app use them. Every call may come from any thread;
// the implementation runs it on the main loop and waits for the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fw {

struct PhysicalRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct MonitorInfo {
  std::string name;
  PhysicalRect area;       // whole monitor, physical pixels
  PhysicalRect work_area;  // without panels
  double scale = 1.0;
};

struct WindowOptions {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // path inside the asset table
  double width = 800, height = 600, min_width = 0, min_height = 0;
  bool resizable = true;
  bool maximizable = true;  // false: the window manager offers no maximise (button, double click)
  bool visible = false;
  bool skip_taskbar = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_focused() = 0;
  virtual double scale_factor() = 0;
  virtual PhysicalRect outer_rect() = 0;  // position and outer size, physical pixels
  virtual void set_position(int x, int y) = 0;
  virtual std::optional<MonitorInfo> current_monitor() = 0;
  // Every monitor; the primary one comes first.
  virtual std::vector<MonitorInfo> monitors() = 0;
  // The primary monitor, or none when the display reports no monitor.
  virtual std::optional<MonitorInfo> primary_monitor() {
    auto all = monitors();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  virtual void set_title(const std::string& title) = 0;
};

}  // namespace fw
