// A private X server (Xvfb) for one test, so the app's window is alone on its screen: it can be
// resized like a user would and photographed without other tests' windows in front of it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/result.hpp"

namespace kvtest {

class PrivateDisplay {
 public:
  // Starts Xvfb with a free display number, or fails with the reason.
  static plat::Result<std::unique_ptr<PrivateDisplay>> start();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // Waits up to timeout_ms for a shown, titled top-level window of at least 200 x 200 px (the
  // app's; the driver's own blank windows have no title).
  bool wait_for_window(int timeout_ms);
  // Resizes that window (there is no window manager to refuse) and waits until it has the size.
  bool resize_window(int width, int height, int timeout_ms);
  // The window's width and height, or 0 x 0.
  std::pair<int, int> window_size();
  // The window's pixels once they stopped changing: rows of RGB, each led by one zero byte
  // (PNG's filter byte), so a row is 3 * width + 1 bytes. Empty when there is no window.
  std::string settled_pixels(int* width, int* height);
  // Writes the window's pixels as a PNG file; fails on a picture of fewer than 16 colours (a
  // blank or one-colour window).
  plat::Status<> screenshot(const std::string& png_path);

  // The app's window (the largest shown one), 0 when none; where it sits on the screen.
  unsigned long app_window() { return find_window(); }
  std::pair<int, int> window_origin();
  // How many top-level windows are on screen (popups included).
  int shown_window_count();
  // Whether a window is on screen (mapped and viewable).
  bool is_shown(unsigned long window);
  // The functions a window offers the window manager (_MOTIF_WM_HINTS), none when it sets none.
  std::optional<long> motif_functions(unsigned long window);
  // A real pointer click at a screen position, through xdotool (button 1 left, 3 right).
  plat::Status<> click_at(int x, int y, int button = 1);
  plat::Status<> press_key(const std::string& key);

 private:
  PrivateDisplay() = default;
  unsigned long find_window();
  std::string grab(int* width, int* height);

  pid_t pid_ = -1;
  std::string name_;
  void* display_ = nullptr;  // Display*
};

// What a drag from another program onto a window came to.
struct DropOutcome {
  bool target_aware = false;  // the window takes part in drag and drop at all
  bool accepted = false;      // it said it would take the drop
  bool data_asked = false;    // it asked for the dragged data after the drop
};

// Drags a link (text/uri-list) from another X client onto the window at (x, y) of the screen and
// drops it there, speaking the XDND protocol as a file manager or browser would.
DropOutcome drop_link(const std::string& display, unsigned long target, int x, int y, const std::string& uri);

// Another program's window on the display: an X client of its own that takes the keyboard focus
// when clicked, as a click-to-focus window manager would give it.
class OtherProgramWindow {
 public:
  static std::unique_ptr<OtherProgramWindow> open(const std::string& display, int x, int y, int width, int height);
  ~OtherProgramWindow();
  OtherProgramWindow(const OtherProgramWindow&) = delete;
  OtherProgramWindow& operator=(const OtherProgramWindow&) = delete;
  bool has_focus() const { return focused_; }

 private:
  OtherProgramWindow() = default;
  void serve();
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> focused_{false};
  std::thread thread_;
};

}  // namespace kvtest
