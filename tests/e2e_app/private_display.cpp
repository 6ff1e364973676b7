/*
 * Runs a throwaway Xvfb server for a test, then finds, resizes, photographs and clicks the app's
 * window on it. PrivateDisplay::start() learns the server's number through a pipe and opens the
 * connection that the class's Xlib calls share; clicks and keys go through xdotool, by display
 * name. No window id is kept: the methods for the app's window ask find_window() afresh, so two
 * calls may see different windows. A screenshot passes from grab() through settled_pixels() into a
 * PNG built by hand. drop_link() and OtherProgramWindow open connections of their own, so the
 * server sees them as separate clients.
 */
#include "private_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Xlib names its return code type Status with a macro; plat::Status is meant here.
#undef Status

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace kvtest {
namespace {

// The header stores the connection as void* and so needs no Xlib include; the cast back happens
// here.
Display* dpy(void* p) { return static_cast<Display*>(p); }

// Xlib's default handler ends the process on a protocol error (a window that went away).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Most significant byte first, as PNG stores its numbers: 1024 becomes 00 00 04 00.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone, but the CRC covers type and data together, so those two are
// joined in body first. Exactly four characters of type are read.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

// With -displayfd the server picks a free number itself and writes it, ended by a newline, once it
// is ready, so reading the pipe also waits for startup.
plat::Result<std::unique_ptr<PrivateDisplay>> PrivateDisplay::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return plat::fail(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's own descriptors close on exec; this copy stays open in the child under the number
  // that -displayfd names.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                                   "1024x768x24",   "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a server that dies early gives end of file in the read
  // below instead of a wait for the timeout.
  close(fds[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(fds[0]);
    return plat::fail(std::string("cannot start Xvfb: ") + std::strerror(rc));
  }
  // From here d owns the child, so each failure return below also stops and reaps the server.
  std::unique_ptr<PrivateDisplay> d(new PrivateDisplay());
  d->pid_ = pid;
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The ten seconds apply to each byte, not to the whole number. A report of "99" and a newline
    // leaves "99" in number, and the name becomes ":99".
    if (poll(&p, 1, 10000) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) return plat::fail(std::string("Xvfb did not report a display"));
  d->name_ = ":" + number;
  // The handler is process-wide. The queries below rely on it: a window that vanishes between two
  // calls makes a call fail instead of ending the test.
  XSetErrorHandler(ignore_x_errors);
  d->display_ = XOpenDisplay(d->name_.c_str());
  if (!d->display_) return plat::fail("cannot open display " + d->name_);
  return d;
}

// The connection is closed while its server still runs. pid_ stays -1 if nothing was spawned, and
// kill() with -1 would signal every process it may reach, hence the check. waitpid leaves no
// zombie.
PrivateDisplay::~PrivateDisplay() {
  if (display_) XCloseDisplay(dpy(display_));
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Looks through the root's direct children, which is enough because no window manager wraps the
// app's window in a frame. Returns 0 when nothing fits.
unsigned long PrivateDisplay::find_window() {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window best = 0;
  long best_area = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      // The app's window has its name as title; a blank window the driver asked for has none.
      char* title = nullptr;
      bool named = XFetchName(d, children[i], &title) && title && *title;
      if (title) XFree(title);
      if (!named) continue;
      long area = static_cast<long>(a.width) * a.height;
      // Small titled windows are passed over. On equal areas the first one stays, which is the
      // lower in the stack, as XQueryTree lists from bottom to top.
      if (a.width >= 200 && a.height >= 200 && area > best_area) {
        best = children[i];
        best_area = area;
      }
    }
    if (children) XFree(children);
  }
  return best;
}

// Polls every 50 ms. The clock is checked before the search, so a timeout of 0 returns false
// without looking.
bool PrivateDisplay::wait_for_window(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (find_window()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// 0 x 0 also stands for a window that went away between the search and the query.
std::pair<int, int> PrivateDisplay::window_size() {
  Window w = find_window();
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(dpy(display_), w, &a)) return {0, 0};
  return {a.width, a.height};
}

// Gives up at once if there is no window, so wait_for_window() should have succeeded first.
bool PrivateDisplay::resize_window(int width, int height, int timeout_ms) {
  // GTK may still apply its own size while the window settles; ask again until it holds.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    Window w = find_window();
    if (!w) return false;
    XResizeWindow(dpy(display_), w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(dpy(display_));
    // Five looks, 50 ms apart, before the request is sent again.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (window_size() == std::make_pair(width, height)) {
        // A matching size must still be there 100 ms later, or GTK could replace it just after
        // this returned true.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (window_size() == std::make_pair(width, height)) return true;
      }
    }
  }
  return false;
}

// Rows of RGB pixels, each led by PNG's filter byte; empty when the window cannot be read.
std::string PrivateDisplay::grab(int* width, int* height) {
  // On an empty return, width and height are left as the caller set them.
  Display* d = dpy(display_);
  Window w = find_window();
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(d, w, &a)) return {};
  // Reads the root at the window's place, so popups lying over the window are in the picture too.
  // A window reaching past the screen edge makes the request fail, and the result is empty.
  XImage* image = XGetImage(d, DefaultRootWindow(d), a.x, a.y, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return {};
  std::string raw;
  raw.reserve(static_cast<size_t>(a.height) * (a.width * 3 + 1));
  for (int y = 0; y < a.height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < a.width; ++x) {
      // The shifts fit the 24-bit screen start() asks for, with red in the high byte: 0x3366cc
      // gives 33, 66, cc.
      unsigned long p = XGetPixel(image, x, y);
      raw.push_back(static_cast<char>((p >> 16) & 0xff));
      raw.push_back(static_cast<char>((p >> 8) & 0xff));
      raw.push_back(static_cast<char>(p & 0xff));
    }
  }
  XDestroyImage(image);
  *width = a.width;
  *height = a.height;
  return raw;
}

// Makes up to 40 further grabs, 150 ms apart, so about six seconds at least when the picture keeps
// moving; then the last grab is returned although it never settled.
std::string PrivateDisplay::settled_pixels(int* width, int* height) {
  // The web view paints asynchronously: take the picture once two grabs in a row agree.
  std::string raw = grab(width, height);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int w2 = 0, h2 = 0;
    std::string again = grab(&w2, &h2);
    // The sizes are compared too, and two empty grabs do not count as settled, so a window that
    // appears late is still caught.
    bool same = again == raw && w2 == *width && h2 == *height;
    raw = std::move(again);
    *width = w2;
    *height = h2;
    if (same && !raw.empty()) break;
  }
  return raw;
}

plat::Status<> PrivateDisplay::screenshot(const std::string& png_path) {
  int width = 0, height = 0;
  std::string raw = settled_pixels(&width, &height);
  if (raw.empty()) return plat::fail(std::string("no window to photograph"));
  // A blank or one-colour picture means the page never painted: that is a failure, not a photo.
  std::vector<bool> seen(1 << 24);
  int colours = 0;
  for (std::size_t row = 0; row < static_cast<std::size_t>(height) && colours < 16; ++row) {
    // Skips the rows before and this row's filter byte: at width 1024 a row has 3073 bytes, so row
    // 2 starts its pixels at 6147.
    const char* p = raw.data() + row * (static_cast<std::size_t>(width) * 3 + 1) + 1;
    for (int x = 0; x < width && colours < 16; ++x, p += 3) {
      auto rgb = (static_cast<unsigned char>(p[0]) << 16) | (static_cast<unsigned char>(p[1]) << 8) |
                 static_cast<unsigned char>(p[2]);
      if (!seen[rgb]) {
        seen[rgb] = true;
        ++colours;
      }
    }
  }
  if (colours < 16) {
    return plat::fail("the window shows only " + std::to_string(colours) + " colours: nothing was painted");
  }
  // compressBound gives the worst case; compress2 then writes the real length into packed_size,
  // and the string is cut to it.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 6) != Z_OK) {
    return plat::fail(std::string("compression failed"));
  }
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<uint32_t>(width));
  put_u32(header, static_cast<uint32_t>(height));
  // Depth 8, colour type 2, then zero for compression, filter and interlace. The explicit length
  // is needed because the zero bytes would end a plain C string.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::ofstream out(png_path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!out) return plat::fail("cannot write " + png_path);
  return plat::kOk;
}

// The position is relative to the parent, here the root, so it is a screen position usable with
// click_at(). {0, 0} means no window or a window in the corner.
std::pair<int, int> PrivateDisplay::window_origin() {
  Window w = find_window();
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(dpy(display_), w, &a)) return {0, 0};
  return {a.x, a.y};
}

// Unlike find_window(), this asks for no title or minimum size.
int PrivateDisplay::shown_window_count() {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  int shown = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) shown += is_shown(children[i]);
    if (children) XFree(children);
  }
  return shown;
}

// False for 0 and for a window already destroyed, whose failed query the error handler swallows.
bool PrivateDisplay::is_shown(unsigned long window) {
  XWindowAttributes a;
  return window && XGetWindowAttributes(dpy(display_), window, &a) && a.map_state == IsViewable;
}

std::optional<long> PrivateDisplay::motif_functions(unsigned long window) {
  Display* d = dpy(display_);
  // True means the atom is not created: None says no client has named this property yet, so no
  // window can have it.
  Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  if (hints == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  std::optional<long> functions;
  // Xlib hands out format 32 items as longs, even where a long has 64 bits, so they must not be
  // read as uint32_t.
  const long* fields = reinterpret_cast<const long*>(data);
  constexpr long kHintsFunctions = 1;
  // The first field tells which others are valid; without its functions bit the second means
  // nothing and the result stays empty.
  if (format == 32 && count >= 2 && (fields[0] & kHintsFunctions)) functions = fields[1];
  XFree(data);
  return functions;
}

namespace {

// Waits for xdotool to exit, up to ten seconds, so the input has been sent when this returns ok;
// the app may not have handled it yet.
plat::Status<> run_xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::SpawnOptions options;
  options.env = {{"DISPLAY", display}};
  options.quiet = true;
  auto started = plat::spawn_process(argv, options);
  if (!started.ok()) return plat::fail("xdotool: " + started.error);
  auto status = plat::wait_process(started.pid, 10000);
  if (status.kind != plat::ExitStatus::Kind::Exited || status.code != 0) {
    return plat::fail(std::string("xdotool did not finish"));
  }
  return plat::kOk;
}

}  // namespace

// Move and click share one xdotool run, and --sync holds the click back until the pointer has
// moved.
plat::Status<> PrivateDisplay::click_at(int x, int y, int button) {
  return run_xdotool(name_,
                     {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

plat::Status<> PrivateDisplay::press_key(const std::string& key) { return run_xdotool(name_, {"key", key}); }

// Returns null on failure; w then cleans up whatever was already opened.
std::unique_ptr<OtherProgramWindow> OtherProgramWindow::open(const std::string& display, int x, int y, int width,
                                                             int height) {
  std::unique_ptr<OtherProgramWindow> w(new OtherProgramWindow());
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return nullptr;
  w->display_ = d;
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x3366cc;
  attrs.event_mask = ButtonPressMask | FocusChangeMask;
  w->window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                             0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  XMapRaised(d, w->window_);
  // Makes sure the server has handled the mapping before the caller goes on. After this the
  // connection belongs to the thread until it is joined.
  XSync(d, False);
  if (pipe2(w->wake_, O_CLOEXEC) != 0) return nullptr;
  w->thread_ = std::thread([raw = w.get()] { raw->serve(); });
  return w;
}

// Runs on thread_ until the destructor writes to the wake pipe.
void OtherProgramWindow::serve() {
  Display* d = dpy(display_);
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    // Queued events are drained before polling: Xlib may have read them from the socket already,
    // as XSync does, and poll would not report those.
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress) {
        // focused_ is not set here but on the FocusIn that follows, so has_focus() reports what
        // the server really did.
        XSetInputFocus(d, window_, RevertToParent, e.xbutton.time);
        XFlush(d);
      } else if (e.type == FocusIn) {
        focused_ = true;
      } else if (e.type == FocusOut) {
        focused_ = false;
      }
    }
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

// The thread must be joined before its pipe and connection are closed. It is not joinable when
// open() failed early.
OtherProgramWindow::~OtherProgramWindow() {
  if (thread_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  if (display_) XCloseDisplay(dpy(display_));
}

namespace {

// Waits up to timeout_ms for the next event that match() accepts, answering the target's requests
// for the dragged data on the way.
template <typename Match>
bool next_drag_event(Display* d, Window source, Atom selection, Atom uri_list, const std::string& uri, int timeout_ms,
                     DropOutcome& outcome, Match match) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      // The target fetches the data by asking the selection's owner, which is this client, so the
      // requests must be served while waiting for something else.
      if (e.type == SelectionRequest && e.xselectionrequest.selection == selection) {
        outcome.data_asked = true;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = e.xselectionrequest.requestor;
        reply.selection = selection;
        reply.target = e.xselectionrequest.target;
        reply.time = e.xselectionrequest.time;
        // None refuses the request. It stays for any target type but text/uri-list, so the asker
        // gets an answer instead of waiting.
        reply.property = None;
        if (e.xselectionrequest.target == uri_list) {
          // Each line of a uri-list ends in CR LF. The property is written before the
          // notification, which tells the asker it can be read.
          std::string data = uri + "\r\n";
          XChangeProperty(d, e.xselectionrequest.requestor, e.xselectionrequest.property, uri_list, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          reply.property = e.xselectionrequest.property;
        }
        XSendEvent(d, reply.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
      } else if (match(e)) {
        return true;
      }
    }
    (void)source;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// Runs the source's side in order: check XdndAware, own the selection, enter, position until
// accepted, then drop or leave. When the display cannot be opened or the target is not aware, the
// outcome stays all false.
DropOutcome drop_link(const std::string& display, unsigned long target, int x, int y, const std::string& uri) {
  DropOutcome outcome;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return outcome;
  auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop = atom("XdndDrop"), finished = atom("XdndFinished"),
             leave = atom("XdndLeave"), selection = atom("XdndSelection"), copy = atom("XdndActionCopy"),
             uri_list = atom("text/uri-list");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    outcome.target_aware = count > 0;
    XFree(data);
  }
  if (!outcome.target_aware) {
    XCloseDisplay(d);
    return outcome;
  }
  Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), -100, -100, 1, 1, 0, 0, 0);
  // Owned before the enter message, since a target may ask for the data as soon as the drag
  // arrives.
  XSetSelectionOwner(d, selection, source, CurrentTime);
  auto send = [&](Atom kind, long l1, long l2, long l3, long l4) {
    XClientMessageEvent m{};
    m.type = ClientMessage;
    m.display = d;
    m.window = target;
    m.message_type = kind;
    m.format = 32;
    m.data.l[0] = static_cast<long>(source);
    m.data.l[1] = l1;
    m.data.l[2] = l2;
    m.data.l[3] = l3;
    m.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, reinterpret_cast<XEvent*>(&m));
    XFlush(d);
  };
  auto is = [](Atom kind) {
    return [kind](const XEvent& e) { return e.type == ClientMessage && e.xclient.message_type == kind; };
  };
  // The top byte is the protocol version, 5. The low bit is clear, meaning that the types, at most
  // three, are all in this message.
  send(enter, 5L << 24, static_cast<long>(uri_list), None, None);
  XEvent answer{};
  bool answered = false;
  // A target answers each position; it may need a few before it decides.
  for (int i = 0; i < 10 && !outcome.accepted; ++i) {
    // The position is packed into one long, x in the high half: (300, 200) becomes 0x012c00c8.
    // These are screen coordinates, not window ones.
    send(position, 0, (static_cast<long>(x) << 16) | (y & 0xffff), CurrentTime, static_cast<long>(copy));
    answered = next_drag_event(d, source, selection, uri_list, uri, 1000, outcome, [&](const XEvent& e) {
      if (!is(status)(e)) return false;
      // Copied out because the event lives inside next_drag_event().
      answer = e;
      return true;
    });
    // Bit 0 of the status says whether the target would take the drop here.
    if (answered) outcome.accepted = (answer.xclient.data.l[1] & 1) != 0;
  }
  if (outcome.accepted) {
    send(drop, 0, CurrentTime, None, None);
    // Keeps serving data requests until the target reports that it is done; closing earlier would
    // take the data away from it.
    next_drag_event(d, source, selection, uri_list, uri, 3000, outcome, is(finished));
  } else {
    // Ends the drag at the target, which would otherwise still think it is under way.
    send(leave, 0, None, None, None);
  }
  XDestroyWindow(d, source);
  XCloseDisplay(d);
  return outcome;
}

}  // namespace kvtest
