// A private X server (Xvfb) for one test, so the app's window is alone on its screen: it can be
// resized like a user would and photographed without other tests' windows in front of it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kvtest {

class PrivateDisplay {
 public:
  // Starts Xvfb with a free display number; null with *error when it cannot.
  static std::unique_ptr<PrivateDisplay> start(std::string* error);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // Waits up to timeout_ms for a shown top-level window of at least 200 x 200 px.
  bool wait_for_window(int timeout_ms);
  // Resizes that window (there is no window manager to refuse) and waits until it has the size.
  bool resize_window(int width, int height, int timeout_ms);
  // The window's width and height, or 0 x 0.
  std::pair<int, int> window_size();
  // The window's pixels once they stopped changing: rows of RGB, each led by one zero byte
  // (PNG's filter byte), so a row is 3 * width + 1 bytes. Empty when there is no window.
  std::string settled_pixels(int* width, int* height);
  // Writes the window's pixels as a PNG file.
  bool screenshot(const std::string& png_path, std::string* error);

 private:
  PrivateDisplay() = default;
  unsigned long find_window();
  std::string grab(int* width, int* height);

  pid_t pid_ = -1;
  std::string name_;
  void* display_ = nullptr;  // Display*
};

}  // namespace kvtest
