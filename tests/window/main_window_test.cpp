#include <gtest/gtest.h>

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
  show_main_window(f.app, std::string("tray_menu"));
  show_main_window(f.app, std::string("tray_menu"));  // while building: neither a second build nor report
  ASSERT_TRUE(f.app.wait_until([&] { return f.app.window != nullptr; }));
  ASSERT_TRUE(f.app.wait_until([&] { return f.app.window->is_visible(); }));
  EXPECT_EQ(f.app.windows_created, 1);
  EXPECT_EQ(shell.window_opens.load(), 1u);
  EXPECT_EQ(f.app.window->position, (std::pair<int, int>{1508, 428}));

  hide_to_tray(f.app);
  hide_to_tray(f.app);
  EXPECT_FALSE(f.app.window->is_visible());
  ASSERT_TRUE(f.app.wait_until([&] { return !f.app.notifications.empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.app.notifications.size(), 1u);
  EXPECT_EQ(f.app.payloads("tolvik://visible"), (std::vector<fw::Json>{true, false}));
  set_show_fallback_sleep_for_tests(nullptr);
}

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
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(window->is_visible());
  on_second_instance(f.app, {"/opt/Kalvora"}, "/");
  EXPECT_TRUE(f.app.wait_until([&] { return window->visible; }));
  EXPECT_TRUE(f.app.notifications.empty());
}

}  // namespace
}  // namespace tolvik
