// The main window in the real GTK framework on a display: a close request and, after consent,
// a focus loss hide it to the tray and never destroy it; TOLVIK_NO_AUTOHIDE keeps it up.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "framework/builder.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "shell/window/main_window.hpp"
#include "tests/commands/shell_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace tolvik {
namespace {

using kvtest::eventually;

// Runs fn on the main loop and returns once it ran.
void on_main(fw::AppHandle& app, std::function<void()> fn) {
  // A std::promise cannot be copied, so a shared_ptr holds it and the lambda stays copyable. It
  // also keeps the promise alive on the main loop until set_value has returned, even if the
  // waiting caller is already gone.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  app.run_on_main([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  // Blocks the calling thread, so the callers sit on the test's own thread and leave the main loop
  // free to run fn.
  ran.wait();
}

// Hands the widget a synthetic focus-out directly, so the result does not depend on a window
// manager moving the focus.
void send_focus_out(GtkWidget* widget) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->focus_change.in = FALSE;
  gtk_widget_send_focus_change(widget, event);
  gdk_event_free(event);
}

TEST(GtkMainWindow, CloseAndFocusLossHideWithoutDestroying) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  unsetenv(kNoAutohideEnv);
  // With a wait that returns at once, the fallback shows the window without a real delay.
  set_show_fallback_sleep_for_tests([](std::chrono::milliseconds) {});
  kv_test::ShellFixture f;
  auto shell = f.new_shell(2);
  shell->settings->with_map([](SettingsMap& m) { m[kTrayHintShownKey] = true; });

  std::vector<std::string> failures;
  auto check = [&](bool ok, const char* what) {
    if (!ok) failures.push_back(what);
  };
  fw::Builder builder;
  builder.setup([&](fw::AppHandle& app) -> std::optional<std::string> {
    app.state().manage(shell);
    // builder.run keeps the main thread in the loop, so the steps run on a thread of their own.
    // Their results go into failures, which the main thread reads after the loop has ended.
    std::thread([&] {
      ensure_main_window(app);
      check(eventually([&] {
              auto w = app.get_window(kMainWindowLabel);
              return w && w->is_visible();
            }),
            "shown by the fallback");
      auto window = app.get_window(kMainWindowLabel);
      if (!window) {
        app.exit(1);
        return;
      }
      auto* native = dynamic_cast<fw::gtk::GtkAppWindow*>(window.get());

      // GTK delivers this close request later from the loop, hence the polling below.
      on_main(app, [native] { gtk_window_close(GTK_WINDOW(native->widget())); });
      check(eventually([&] { return !window->is_visible(); }), "close hides");
      // Compares the pointer, because a window rebuilt under the same label would also be found.
      check(app.get_window(kMainWindowLabel) == window, "close keeps the window");

      show_main_window(app, std::nullopt);
      check(window->is_visible(), "shown again");
      on_main(app, [native] { send_focus_out(native->widget()); });
      check(eventually([&] { return !window->is_visible(); }), "focus loss after consent hides");

      // The variable counts as set even when it is empty.
      setenv(kNoAutohideEnv, "", 1);
      show_main_window(app, std::nullopt);
      on_main(app, [native] { send_focus_out(native->widget()); });
      // Nothing visible is expected to change, so the queued job must be finished before the check
      // means anything.
      kv_test::drain_ui_worker();
      check(window->is_visible(), "TOLVIK_NO_AUTOHIDE keeps it up");
      unsetenv(kNoAutohideEnv);

      check(app.get_window(kMainWindowLabel) == window, "one window throughout");
      app.exit(0);
    }).detach();
    return std::nullopt;
  });
  auto code = builder.run(config::AppContext{});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(f.log().find("main window created"), f.log().rfind("main window created"));
  set_show_fallback_sleep_for_tests(nullptr);
}

}  // namespace
}  // namespace tolvik
