/*
 * Opens a short-lived X connection for each query and turns an X error on it into an empty answer.
 * The process-wide handler looks the connection up in g_displays and sets its flag, which
 * Connection::failed() reads after a sync. Errors can arrive long after the request that caused
 * them, so the queries call failed() before they trust what they gathered. The fullscreen query
 * goes from the active window to its type, state and position, then compares it with the monitor
 * that holds most of it.
 */
#include "platform/user_activity/x11_activity.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace plat {

namespace {

// Xlib's error handler is process-wide. Ours marks errors on the connections we opened and
// hands every other error (the toolkit's own display) to the handler that was there before.
std::mutex g_displays_mutex;
// Guarded by g_displays_mutex, as queries may run on several threads; an entry stays from the
// constructor to the destructor of its Connection.
std::vector<std::pair<Display*, bool>> g_displays;  // our connection, error seen
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    // The inner block ends the lock before the error is passed on, so the earlier handler never
    // runs with it held.
    std::lock_guard lock(g_displays_mutex);
    for (auto& [ours, failed] : g_displays) {
      if (ours == display) {
        failed = true;
        return 0;
      }
    }
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

class Connection {
 public:
  Connection() {
    static std::once_flag installed;
    // Once only: a second call would get on_x_error back as the previous handler, and a foreign
    // error would then recurse without end.
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    std::lock_guard lock(g_displays_mutex);
    g_displays.emplace_back(display_, false);
  }
  ~Connection() {
    if (display_ == nullptr) return;
    {
      // The entry goes before the display is closed, because a later connection may get the same
      // address.
      std::lock_guard lock(g_displays_mutex);
      std::erase_if(g_displays, [this](const auto& entry) { return entry.first == display_; });
    }
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Null when the display could not be opened; check this before calling failed(), which hands the
  // pointer to Xlib.
  Display* get() const { return display_; }
  // Waits for every request so far and tells whether any of them failed.
  bool failed() {
    // The sync must come before the lock: it can run on_x_error on this thread, which takes the
    // same non-recursive mutex.
    XSync(display_, False);
    std::lock_guard lock(g_displays_mutex);
    for (const auto& [ours, failed] : g_displays) {
      if (ours == display_) return failed;
    }
    return true;
  }

 private:
  Display* display_ = nullptr;
};

// A property of 32-bit items (windows or atoms); empty when it is missing.
std::vector<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
  Atom property = XInternAtom(d, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Reads at most 1024 items. A property of another type yields a count of 0 and so an empty
  // result.
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib delivers 32-bit items as longs, 8 bytes each on 64-bit Linux, so the buffer must not be
    // read as 32-bit integers.
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool has_atom(Display* d, const std::vector<unsigned long>& atoms, const char* name) {
  Atom wanted = XInternAtom(d, name, False);
  return std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
}

// The top-level ancestor of w (the child of the root that holds it).
Window top_level(Display* d, Window w) {
  for (;;) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // Fails when the window has gone in the meantime; the caller then sees None, as if no window
    // were active.
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return None;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) return w;
    w = parent;
  }
}

Window active_window(Display* d, Window root) {
  auto active = long_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active.front() != None) return static_cast<Window>(active.front());
  // Without a window manager that says which window is active, the input focus is.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // PointerRoot is a focus mode, not a window, so it cannot be looked up in the tree.
  if (focus == None || focus == PointerRoot || focus == root) return None;
  return top_level(d, focus);
}

struct Rect {
  long left, top, right, bottom;
};

// The monitor holding most of the window (RandR), else the whole screen.
Rect monitor_of(Display* d, Window root, const Rect& w) {
  Rect best{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
  // Below zero, so that the first monitor replaces the whole screen even without any overlap; on a
  // tie the earlier monitor stays.
  long best_overlap = -1;
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    Rect m{monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width, monitors[i].y + monitors[i].height};
    // Each extent is held at zero or above, since two negative ones would multiply to a positive
    // area. A window from x 1000 to 3000 overlaps monitors 0-1920 and 1920-3840 by 920 and 1080,
    // so at equal heights the second wins.
    long overlap = std::max(0L, std::min(w.right, m.right) - std::max(w.left, m.left)) *
                   std::max(0L, std::min(w.bottom, m.bottom) - std::max(w.top, m.top));
    if (overlap > best_overlap) {
      best_overlap = overlap;
      best = m;
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return best;
}

}  // namespace

std::optional<bool> x11_active_window_fullscreen() {
  Connection connection;
  Display* d = connection.get();
  if (d == nullptr) return std::nullopt;
  Window root = DefaultRootWindow(d);
  Window w = active_window(d, root);
  if (w == None || connection.failed()) return std::nullopt;

  auto types = long_property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  // Ruled out before the size is looked at, because a desktop window usually covers its monitor.
  if (has_atom(d, types, "_NET_WM_WINDOW_TYPE_DESKTOP") || has_atom(d, types, "_NET_WM_WINDOW_TYPE_DOCK")) {
    return connection.failed() ? std::nullopt : std::optional<bool>(false);
  }
  bool fullscreen_state = has_atom(d, long_property(d, w, "_NET_WM_STATE", XA_ATOM), "_NET_WM_STATE_FULLSCREEN");

  XWindowAttributes attributes{};
  Window child = None;
  int x = 0, y = 0;
  // The position in the attributes is relative to the parent, which may be a window manager's
  // frame, so the window's own corner is translated to root coordinates.
  if (XGetWindowAttributes(d, w, &attributes) == 0 || !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  Rect window{x, y, x + attributes.width, y + attributes.height};
  Rect monitor = monitor_of(d, root, window);
  if (connection.failed()) return std::nullopt;
  // Reaching past the edges counts too: -2 to 1922 covers 0 to 1920.
  bool covers = window.left <= monitor.left && window.top <= monitor.top && window.right >= monitor.right &&
                window.bottom >= monitor.bottom;
  return fullscreen_state || covers;
}

std::optional<std::uint64_t> x11_input_idle_ms() {
  Connection connection;
  Display* d = connection.get();
  if (d == nullptr) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  std::optional<std::uint64_t> idle;
  if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info) != 0) idle = info->idle;
  XFree(info);
  if (connection.failed()) return std::nullopt;
  return idle;
}

}  // namespace plat
