// The user-activity check: its order and failure rules over a fake system, and the X11 answers
// on an Xvfb server of the test's own, with windows placed by xdotool.
#include "shell/sharing/user_activity.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/user_activity/session_activity.hpp"
#include "platform/user_activity/x11_activity.hpp"
#include "tests/support/fake_app.hpp"
#include "tests/support/minisign_signer.hpp"  // run_tool

// Last: Xlib's macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kvtest {
namespace {

// Settings of this process only, in memory, before anything reads one: the user's own stay
// untouched, and a test may change them.
[[maybe_unused]] const bool kMemorySettings = setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

struct FakeSource : tolvik::ActivitySource {
  std::optional<bool> window, fullscreen, inhibited;
  std::optional<std::uint64_t> idle_ms;
  std::optional<bool> main_window_visible() override { return window; }
  std::optional<bool> fullscreen_window_active() override { return fullscreen; }
  std::optional<bool> notifications_inhibited() override { return inhibited; }
  std::optional<std::uint64_t> input_idle_ms() override { return idle_ms; }
};

TEST(UserActivity, FirstHoldingTestGivesTheReason) {
  struct Case {
    std::optional<bool> window, fullscreen, inhibited;
    std::optional<std::uint64_t> idle_ms;
    std::uint64_t threshold;
    std::optional<std::string> reason;
  } cases[] = {
      {true, true, true, 0, 600, "window open"},
      {false, true, true, 0, 600, "fullscreen app"},
      {std::nullopt, true, false, 700'000, 600, "fullscreen app"},
      {false, false, true, 700'000, 600, "presentation, game or focus assist"},
      {false, std::nullopt, std::nullopt, 599'999, 600, "user active"},
      {false, false, false, 600'000, 600, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, 600'000, 600, std::nullopt},
      {false, false, false, std::nullopt, 600, "user active"},  // unreadable input time
      {false, false, false, 0, 0, std::nullopt},                // threshold 0: never active
      {false, false, false, std::nullopt, 0, "user active"},
  };
  for (const auto& c : cases) {
    FakeSource source;
    source.window = c.window;
    source.fullscreen = c.fullscreen;
    source.inhibited = c.inhibited;
    source.idle_ms = c.idle_ms;
    EXPECT_EQ(tolvik::busy_reason(source, c.threshold), c.reason)
        << (c.idle_ms ? std::to_string(*c.idle_ms) : "none") << " / " << c.threshold;
  }
}

// An X server of this test alone: focus and root properties are the whole display's, and other
// tests share the suite's display.
class PrivateXServer {
 public:
  PrivateXServer() {
    for (int n = 100 + ::getpid() % 400; n < 1000 && display_.empty(); ++n) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      plat::SpawnOptions options;
      options.search_path = true;
      options.quiet = true;
      auto spawned = plat::spawn_process(
          {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, options);
      if (!spawned.ok()) return;
      pid_ = spawned.pid;
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) usleep(10'000);
      // Another test may have taken the number first; then ours has ended and the next is tried.
      bool ours_runs = plat::wait_process(pid_, 0).kind == plat::ExitStatus::Kind::TimedOut;
      if (std::filesystem::exists(socket) && ours_runs) display_ = ":" + std::to_string(n);
    }
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      plat::kill_process(pid_, SIGTERM);
      plat::wait_process(pid_, 5000);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Windows of our own on a display of our own, moved and focused with xdotool.
class X11ActivityTest : public testing::Test {
 protected:
  void SetUp() override {
    if (server_.display().empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", server_.display().c_str(), 1);
    for (int i = 0; i < 200 && display_ == nullptr; ++i) {
      display_ = XOpenDisplay(nullptr);
      if (display_ == nullptr) usleep(10'000);
    }
    ASSERT_NE(display_, nullptr);
    root_ = DefaultRootWindow(display_);
    width_ = DisplayWidth(display_, DefaultScreen(display_));
    height_ = DisplayHeight(display_, DefaultScreen(display_));
  }
  void TearDown() override {
    if (display_ == nullptr) return;
    XDeleteProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False));
    for (Window w : windows_) XDestroyWindow(display_, w);
    XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  Window make_window(const char* type = nullptr) {
    Window w = XCreateSimpleWindow(display_, root_, 10, 10, 200, 150, 0, 0, 0);
    if (type != nullptr) {
      Atom value = XInternAtom(display_, type, False);
      XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    }
    XMapWindow(display_, w);
    XSync(display_, False);
    windows_.push_back(w);
    return w;
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_TRUE(run_tool(args));
  }
  void place(Window w, int x, int y, int width, int height) {
    const std::string id = std::to_string(w);
    xdotool({"windowmove", "--sync", id, std::to_string(x), std::to_string(y)});
    xdotool({"windowsize", "--sync", id, std::to_string(width), std::to_string(height)});
    xdotool({"windowfocus", "--sync", id});
  }
  std::optional<std::string> reason(std::uint64_t threshold) {
    kvtest::FakeApp app;  // no window "main"
    return tolvik::user_busy_reason(app, threshold);
  }

  PrivateXServer server_;
  Display* display_ = nullptr;
  Window root_ = None;
  int width_ = 0, height_ = 0;
  std::vector<Window> windows_;
};

TEST_F(X11ActivityTest, FocusedWindowCoveringTheScreenIsAFullscreenApp) {
  Window w = make_window();
  place(w, 0, 0, width_, height_);
  EXPECT_EQ(plat::x11_active_window_fullscreen(), true);
  EXPECT_EQ(reason(0), "fullscreen app");

  // A window that leaves a strip free (a maximised one beside a panel) is not.
  place(w, 0, 0, width_, height_ - 40);
  EXPECT_EQ(plat::x11_active_window_fullscreen(), false);
  EXPECT_EQ(reason(0), std::nullopt);
}

TEST_F(X11ActivityTest, DesktopAndDockWindowsNeverCount) {
  for (const char* type : {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK"}) {
    Window w = make_window(type);
    place(w, 0, 0, width_, height_);
    EXPECT_EQ(plat::x11_active_window_fullscreen(), false) << type;
  }
}

TEST_F(X11ActivityTest, ActiveWindowInTheFullscreenStateCountsWhateverItsSize) {
  Window w = make_window();
  // What a window manager keeps: the active window on the root, the state on the window.
  Atom state = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&state), 1);
  unsigned long active = w;
  XChangeProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  XSync(display_, False);
  EXPECT_EQ(plat::x11_active_window_fullscreen(), true);
  // An active window that is gone fails the query rather than the process.
  XDestroyWindow(display_, w);
  windows_.clear();
  XSync(display_, False);
  EXPECT_EQ(plat::x11_active_window_fullscreen(), std::nullopt);
}

TEST_F(X11ActivityTest, RecentInputMeansTheUserIsActive) {
  xdotool({"mousemove", "--sync", "20", "30"});
  xdotool({"mousemove", "--sync", "40", "50"});
  auto idle = plat::x11_input_idle_ms();
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 60'000u);
  EXPECT_EQ(reason(600), "user active");
  EXPECT_EQ(reason(0), std::nullopt);
}

TEST(DoNotDisturb, GnomeBannersSwitchedOffHoldTheInstallBack) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE) : nullptr;
  if (schema == nullptr) GTEST_SKIP() << "no GNOME notification settings installed";
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.desktop.notifications");
  g_settings_set_boolean(settings, "show-banners", FALSE);
  EXPECT_EQ(plat::notifications_inhibited(), true);
  FakeSource source_with_dnd;
  source_with_dnd.inhibited = plat::notifications_inhibited();
  source_with_dnd.idle_ms = 10'000'000;
  EXPECT_EQ(tolvik::busy_reason(source_with_dnd, 600), "presentation, game or focus assist");
  g_settings_set_boolean(settings, "show-banners", TRUE);
  EXPECT_EQ(plat::notifications_inhibited(), false);
  g_object_unref(settings);
}

}  // namespace
}  // namespace kvtest
