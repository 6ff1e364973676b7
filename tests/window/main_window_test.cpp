/*
 * Drives the main window's show, hide and event functions against the fixture's fake app, without
 * a display. Each test makes a ShellFixture and a shell, then either lets the code build the
 * window or puts a FakeWindow into f.app.window itself. The work may finish on other threads, so
 * the tests poll with wait_until or empty the queue with drain_ui_worker; a short sleep comes
 * before some checks that nothing more happened. The fallback's sleep hook and the autohide
 * variable are shared by the whole process, so a test that sets one puts it back at its end.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include "shell/second_instance.hpp"
#include "shell/window/main_window.hpp"
#include "tests/commands/shell_fixture.hpp"

namespace tolvik {
namespace {

using kv_test::ShellFixture;

TEST(MainWindow, BuiltHiddenOnceThenShownOnReadyAndHiddenWithOneHint) {
  set_show_fallback_sleep_for_tests([](std::chrono::milliseconds) {});  // the fallback finds nothing owed
  ShellFixture f;
  Shell& shell = f.make_shell(2);
  shell.show_pending.set(false);
  // Holds the build in before_create until the second show request has been made, so that request
  // surely falls into the build. This works because show_main_window returns without waiting for
  // the window; otherwise set_value would not be reached. The shared_future keeps the hook's
  // lambda copyable.
  std::promise<void> second_asked;
  auto building = second_asked.get_future().share();
  f.app.before_create = [building] { building.wait(); };
  show_main_window(f.app, std::string("tray_menu"));
  show_main_window(f.app, std::string("tray_menu"));  // while building: neither a second build nor report
  second_asked.set_value();
  ASSERT_TRUE(f.app.wait_until([&] { return f.app.window != nullptr; }));
  ASSERT_TRUE(f.app.wait_until([&] { return f.app.window->is_visible(); }));
  EXPECT_EQ(f.app.windows_created, 1);
  EXPECT_EQ(shell.window_opens.load(), 1u);
  // The lower right corner of a 1920 by 1040 work area with a 12 pixel margin: 1920 - 400 - 12 =
  // 1508 and 1040 - 600 - 12 = 428.
  EXPECT_EQ(f.app.window->position, (std::pair<int, int>{1508, 428}));
  const fw::WindowOptions& built = *f.app.last_options;
  EXPECT_EQ(built.label, "main");
  EXPECT_EQ(built.url, "index.html");
  EXPECT_EQ(built.title, "Kalvora");
  EXPECT_EQ(std::vector<double>({built.width, built.height, built.min_width, built.min_height}),
            std::vector<double>({400, 600, 360, 480}));
  EXPECT_FALSE(built.visible);
  EXPECT_TRUE(built.skip_taskbar);
  // The show reports itself right after the window is up; hiding before that would race it.
  ASSERT_TRUE(f.app.wait_until([&] {
    return std::any_of(f.app.events.begin(), f.app.events.end(),
                       [](const auto& e) { return e.first == "tolvik://visible"; });
  }));

  // The second call finds the window hidden already and must add neither an event nor a
  // notification: the payloads below stay at one true and one false.
  hide_to_tray(f.app);
  hide_to_tray(f.app);
  EXPECT_FALSE(f.app.window->is_visible());
  ASSERT_TRUE(f.app.wait_until([&] { return !f.app.notifications.empty(); }));
  // wait_until returned at the first notification; the pause gives a wrong second one time to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.app.notifications.size(), 1u);
  EXPECT_EQ(f.app.payloads("tolvik://visible"), (std::vector<fw::Json>{true, false}));
  set_show_fallback_sleep_for_tests(nullptr);
}

// make_shell without an argument stands for a user who has not consented. Hiding still works then,
// but the hint key stays unset, so the first hide after consent can still show the hint.
TEST(MainWindow, HideBeforeConsentShowsNoHintAndAutostartLaunchStaysSilent) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  auto window = std::make_shared<kv_test::FakeWindow>();
  window->visible = true;
  f.app.window = window;
  hide_to_tray(f.app);
  EXPECT_FALSE(window->is_visible());
  EXPECT_FALSE(settings_get(*shell.settings, kTrayHintShownKey));
  on_second_instance(f.app, {"/opt/Kalvora", "--autostart"}, "/");
  // A show would come from another thread, so the check waits a little before it concludes that
  // the window stayed hidden.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(window->is_visible());
  on_second_instance(f.app, {"/opt/Kalvora"}, "/");
  EXPECT_TRUE(f.app.wait_until([&] { return window->visible.load(); }));
  EXPECT_TRUE(f.app.notifications.empty());
}

// Window events only queue jobs; what the job does depends on the consent and the variable.
TEST(MainWindow, CloseMinimiseAndFocusLossHideToTheTray) {
  // no_autohide separates an unset variable (nullopt) from one set to an empty text, which also
  // turns autohide off. minimized is the window's state when the event arrives, and hidden is the
  // expected outcome.
  struct Case {
    const char* name;
    fw::WindowEvent event;
    bool consent;
    std::optional<const char*> no_autohide;
    bool minimized;
    bool hidden;
  } cases[] = {
      {"close before consent", fw::WindowEvent::CloseRequested, false, std::nullopt, false, true},
      {"close after consent", fw::WindowEvent::CloseRequested, true, std::nullopt, false, true},
      {"focus loss after consent", fw::WindowEvent::Unfocused, true, std::nullopt, false, true},
      {"focus loss before consent", fw::WindowEvent::Unfocused, false, std::nullopt, false, false},
      {"focus loss, autohide off", fw::WindowEvent::Unfocused, true, "1", false, false},
      {"focus loss, autohide off by an empty value", fw::WindowEvent::Unfocused, true, "", false, false},
      {"minimised", fw::WindowEvent::Minimized, false, std::nullopt, true, true},
      {"minimise reported but not minimised", fw::WindowEvent::Minimized, false, std::nullopt, false, false},
      {"focus gained", fw::WindowEvent::Focused, true, std::nullopt, false, false},
  };
  // A new fixture for each case keeps events, settings and last_hide of one case out of the next.
  for (const auto& c : cases) {
    ShellFixture f;
    Shell& shell = f.make_shell(c.consent ? std::optional<std::uint32_t>(2) : std::nullopt);
    if (c.no_autohide) setenv(kNoAutohideEnv, *c.no_autohide, 1);
    else unsetenv(kNoAutohideEnv);
    auto window = std::make_shared<kv_test::FakeWindow>();
    window->visible = true;
    window->minimized = c.minimized;
    f.app.window = window;
    on_main_window_event(f.app, c.event);
    // The event handler has only queued a job; without the drain, the cases that expect a visible
    // window would pass before the job ran.
    kv_test::drain_ui_worker();
    EXPECT_EQ(!window->visible, c.hidden) << c.name;
    if (c.hidden) {
      // Hiding also clears the minimised state, which the "minimised" case starts with.
      EXPECT_FALSE(window->minimized) << c.name;
      EXPECT_TRUE(shell.last_hide.get()) << c.name;
      EXPECT_EQ(f.app.payloads("tolvik://visible"), (std::vector<fw::Json>{false})) << c.name;
      // The one-time hint after consent; a close before consent notes nothing.
      EXPECT_EQ(settings_get(*shell.settings, kTrayHintShownKey).has_value(), c.consent) << c.name;
    }
  }
  unsetenv(kNoAutohideEnv);
}

// The presence of the key decides, not its value: a stored false suppresses the hint just as true
// does, and hiding does not overwrite it.
TEST(MainWindow, StoredFalseHintSuppressesTheNotification) {
  ShellFixture f;
  Shell& shell = f.make_shell(2);
  settings_set(*shell.settings, kTrayHintShownKey, false);
  auto window = std::make_shared<kv_test::FakeWindow>();
  window->visible = true;
  f.app.window = window;
  hide_to_tray(f.app);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(settings_get(*shell.settings, kTrayHintShownKey), nlohmann::json(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(f.app.notifications.empty());
}

TEST(MainWindow, WithoutReadyTheWindowIsShownAfterThreeSeconds) {
  std::vector<std::chrono::milliseconds> slept;
  std::mutex m;
  // The hook records the requested delay and returns at once, so the test checks the three seconds
  // without spending them. It is called off the test's thread, hence the mutex, and it refers to
  // locals, so it must be removed before they go.
  set_show_fallback_sleep_for_tests([&](std::chrono::milliseconds d) {
    std::lock_guard l(m);
    slept.push_back(d);
  });
  ShellFixture f;
  Shell& shell = f.make_shell();
  ensure_main_window(f.app);
  ASSERT_TRUE(f.app.wait_until([&] { return f.app.window && f.app.window->is_visible(); }));
  // The fallback's show settles the debt, which is why the show_if_pending call further down
  // changes nothing.
  EXPECT_FALSE(shell.show_pending.get());
  {
    std::lock_guard l(m);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000)}));
  }
  // The build logs after it started the fallback, which may have shown the window already.
  bool logged = false;
  // Polls for at most about one second, 200 rounds of 5 ms.
  for (int i = 0; i < 200 && !logged; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    logged = f.log().find("main window created") != std::string::npos;
  EXPECT_TRUE(logged);
  // A later ready finds nothing owed.
  int shows = f.app.window->shows;
  show_if_pending(f.app);
  EXPECT_EQ(f.app.window->shows, shows);
  set_show_fallback_sleep_for_tests(nullptr);
}

// A window that is already up is restored and focused, but this is not a new opening: position
// stays empty and window_opens stays at 0.
TEST(MainWindow, VisibleWindowShownAgainIsFocusedButNeitherMovedNorReported) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  auto window = std::make_shared<kv_test::FakeWindow>();
  window->visible = true;
  window->minimized = true;
  f.app.window = window;
  show_main_window(f.app, std::string("tray_icon"));
  EXPECT_FALSE(window->minimized);
  EXPECT_EQ(window->focuses, 1);
  EXPECT_FALSE(window->position);
  EXPECT_EQ(shell.window_opens.load(), 0u);
}

TEST(MainWindow, SecondLaunchShowsTheWindowAndReportsIt) {
  ShellFixture f;
  Shell& shell = f.make_shell();
  auto window = std::make_shared<kv_test::FakeWindow>();
  f.app.window = window;
  // The flag silences the launch wherever it stands among the arguments, here behind another one.
  on_second_instance(f.app, {"/opt/Kalvora", "--restarted", "--autostart"}, "/");
  kv_test::drain_ui_worker();
  EXPECT_FALSE(window->visible);
  on_second_instance(f.app, {"/opt/Kalvora", "--autostart=1"}, "/");  // only the exact flag silences
  kv_test::drain_ui_worker();
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->focuses, 1);
  EXPECT_EQ(shell.window_opens.load(), 1u);
  EXPECT_EQ(window->position, (std::pair<int, int>{1508, 428}));  // right corner without a tray icon
}

}  // namespace
}  // namespace tolvik
