// The shell's use of its tray icon: the menu built at Ready, its items, icon clicks with their
// time rules (driven by an injected clock), and relabelling after a language change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/autostart.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/main_window.hpp"
#include "tests/commands/shell_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/tray/fake_notify_area.hpp"

namespace tolvik {
namespace {

using namespace std::chrono_literals;
using kv_test::ShellFixture;

// The adjacent literals join into one JSON object. {app} is replaced by the app's name, giving
// "Open Kalvora". The app.tray keys serve the app's own entries and tooltip in these tests.
constexpr std::string_view kEn =
    R"({"shell.tray.open":"Open {app}","shell.tray.autostart":"Start with Windows","shell.tray.quit":"Quit",)"
    R"("app.tray.check":"Check now","app.tray.tooltip":"Battery"})";
// Has the same keys as the English table, with {app} at the start, so a label made by merely
// putting the name last would show up as wrong.
constexpr std::string_view kDe =
    R"({"shell.tray.open":"{app} öffnen","shell.tray.autostart":"Mit Windows starten","shell.tray.quit":"Beenden",)"
    R"("app.tray.check":"Jetzt prüfen","app.tray.tooltip":"Akku"})";

using kvtest::eventually;

// The entry is made from a pointer and a length, so the text must live as long as the table may
// use it. The constants above last for the whole program.
config::AssetEntry plain(std::string_view path, std::string_view bytes) {
  return {path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false};
}

// A Shell whose tray goes to a fake notification area, with a clock the test moves.
class TrayShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any build_tray_icon call, so that the icon goes to the fake area of this
    // test.
    tray::TrayWorker::install_global(std::make_shared<tray::TrayWorker>(area));
    f.app.ctx.assets = config::AssetTable({plain("/i18n/en.json", kEn), plain("/i18n/de.json", kDe)}, {});
    apply_language(f.app.ctx.assets, "en");
    // The clock function shares ownership of the counter, so it stays valid for as long as it is
    // installed.
    set_ui_clock_for_tests(
        [ms = now_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ms)); });
    set_show_fallback_sleep_for_tests([](std::chrono::milliseconds) {});
    // A value inherited from the environment of the test run must not change how the window
    // behaves here.
    unsetenv(kNoAutohideEnv);
  }
  // The clock, the sleep and the language are set outside the fixture object, so they are put back
  // here; otherwise they would carry over into the next test.
  void TearDown() override {
    set_ui_clock_for_tests(nullptr);
    set_show_fallback_sleep_for_tests(nullptr);
    apply_language(config::AssetTable(), "en");
  }

  // Builds times on the same scale as the injected clock, so they can be compared with now_ms.
  std::chrono::steady_clock::time_point at(long ms) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
  }
  // Needs an icon that has already been built, as the pointer is not checked. The same holds for
  // item below.
  std::vector<tray::MenuItem> menu_items(Shell& shell) { return shell.tray_icon.get()->layer->menu()->items(); }
  std::optional<tray::MenuItem> item(Shell& shell, const std::string& id) {
    return shell.tray_icon.get()->layer->menu()->find(id);
  }
  void write_entry(const std::string& text) {
    std::filesystem::create_directories(f.autostart_entry().parent_path());
    // Replaces what the file held. The temporary stream is closed at the end of the statement, so
    // the entry is complete when this returns.
    std::ofstream(f.autostart_entry()) << text;
  }

  ShellFixture f;
  std::shared_ptr<tray::testing::FakeNotifyArea> area = std::make_shared<tray::testing::FakeNotifyArea>();
  // Starts far enough above zero that the tests can subtract their waits of up to 2000 ms.
  std::shared_ptr<std::atomic<long>> now_ms = std::make_shared<std::atomic<long>>(100000);
};

TEST_F(TrayShellTest, MenuIsOpenSeparatorAutostartQuitAndTheTickFollowsTheState) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    bool ticked;
  } cases[] = {
      {"off", std::nullopt, false},
      {"on", "[Desktop Entry]\nExec=/x --autostart\n", true},
      {"disabled in the system", "[Desktop Entry]\nExec=/x --autostart\nHidden=true\n", false},
  };
  Shell& shell = f.make_shell(2);
  for (const auto& c : cases) {
    // Clears the entry left by the previous case, which the "off" case depends on. Removing a file
    // that is not there is no error.
    std::filesystem::remove(f.autostart_entry());
    if (c.entry) write_entry(*c.entry);
    // Called again for each case on the same shell, and the menu read next has to be the newly
    // built one.
    build_tray_icon(f.app);
    auto items = menu_items(shell);
    ASSERT_EQ(items.size(), 4u) << c.name;
    EXPECT_EQ(items[0].id, kTrayOpenId);
    EXPECT_EQ(items[0].label, "Open Kalvora");
    EXPECT_EQ(items[1].kind, tray::MenuItemKind::Separator);
    EXPECT_EQ(items[2].id, kTrayAutostartId);
    EXPECT_EQ(items[2].kind, tray::MenuItemKind::Check);
    EXPECT_EQ(items[2].label, "Start with Windows");
    EXPECT_EQ(items[2].checked, c.ticked) << c.name;
    EXPECT_EQ(items[3].id, kTrayQuitId);
    EXPECT_EQ(items[3].label, "Quit");
  }
  // The first recorded call is from the first build, before any tooltip was set, so the app's name
  // is used.
  EXPECT_EQ(area->calls().front().data.tooltip, "Kalvora");
}

// A disabled entry counts as off, so the first click has to turn it on and not remove it. After
// each click the file, the tick in the menu and the value sent to the page must agree.
TEST_F(TrayShellTest, StartWithWindowsTurnsADisabledEntryOnThenOff) {
  Shell& shell = f.make_shell(2);
  write_entry("[Desktop Entry]\nExec=/old --autostart\nHidden=true\n");
  build_tray_icon(f.app);
  ASSERT_FALSE(item(shell, kTrayAutostartId)->checked);

  on_tray_menu_item(f.app, kTrayAutostartId);
  EXPECT_EQ(read_autostart_state("Kalvora"), AutostartState::On);
  EXPECT_TRUE(item(shell, kTrayAutostartId)->checked);
  on_tray_menu_item(f.app, kTrayAutostartId);
  EXPECT_EQ(read_autostart_state("Kalvora"), AutostartState::Off);
  EXPECT_FALSE(item(shell, kTrayAutostartId)->checked);
  // One payload for each click, in order: true for turning on, then false for turning off.
  EXPECT_EQ(f.app.payloads("tolvik://autostart"), (std::vector<fw::Json>{true, false}));
  EXPECT_NE(f.log().find("autostart: user set on -> on"), std::string::npos);
}

TEST_F(TrayShellTest, OpenQuitAndTheAppsOwnEntries) {
  std::vector<std::string> hooked;
  std::vector<std::size_t> page_events_at_hook;
  Shell& shell = f.make_shell(std::nullopt, [&](ShellConfig& c) {
    c.extra_items = {TrayPlainItem{"app:check", "app.tray.check"}, TraySeparator{},
                     TrayCheckItem{"app:watch", "app.tray.check", true}};
    c.on_tray_item = [&](fw::AppHandle& app, const std::string& id) {
      hooked.push_back(id);
      // Notes how many events the page had received when the hook ran, which is how the order of
      // hook and page is checked further down.
      page_events_at_hook.push_back(static_cast<kv_test::FakeApp&>(app).payloads("tolvik://tray").size());
    };
  });
  build_tray_icon(f.app);
  std::vector<std::string> ids;
  for (const auto& i : menu_items(shell)) ids.push_back(i.kind == tray::MenuItemKind::Separator ? "-" : i.id);
  // The app's entries sit between the open and autostart items. The second "-" is the app's own
  // separator; the first and third frame its group.
  EXPECT_EQ(ids, (std::vector<std::string>{kTrayOpenId, "-", "app:check", "-", "app:watch", "-", kTrayAutostartId,
                                           kTrayQuitId}));
  EXPECT_EQ(item(shell, "app:check")->label, "Check now");
  EXPECT_TRUE(item(shell, "app:watch")->checked);
  EXPECT_FALSE(shell.extra_tray_items.get());  // taken out when the menu was built

  // The app's entry reaches its hook first, the page second; ids are compared exactly.
  on_tray_menu_item(f.app, "app:check");
  // Differs from the real quit id only in the case of one letter, so it must be passed on like an
  // entry of the app and must not quit.
  on_tray_menu_item(f.app, "tolvik:Quit");
  EXPECT_EQ(hooked, (std::vector<std::string>{"app:check", "tolvik:Quit"}));
  // The first hook call saw no page event and the second saw only the one from the first click, so
  // the hook runs before the page is told.
  EXPECT_EQ(page_events_at_hook, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(f.app.payloads("tolvik://tray"), (std::vector<fw::Json>{"app:check", "tolvik:Quit"}));
  EXPECT_TRUE(f.app.exits.empty());

  shell.show_pending.set(false);  // as after a launch from autostart
  on_tray_menu_item(f.app, kTrayOpenId);
  // The window is not expected to be there as soon as the click handler returns, so the test waits
  // until it is visible.
  ASSERT_TRUE(f.app.wait_until([&] { return f.app.window && f.app.window->is_visible(); }));
  EXPECT_EQ(shell.window_opens.load(), 1u);

  on_tray_menu_item(f.app, kTrayQuitId);
  // Quitting asks for exactly one exit, with code 0.
  EXPECT_EQ(f.app.exits, (std::vector<int>{0}));
}

TEST_F(TrayShellTest, SetLanguageRelabelsTheMenuResetsTheTooltipAndTellsThePage) {
  Shell& shell = f.make_shell(2, [](ShellConfig& c) {
    c.extra_items = {TrayPlainItem{"app:check", "app.tray.check"}};
    // The tooltip is the app's own text, so the shell calls this hook after a language change to
    // have it set again in the new language.
    c.on_tooltip = [](fw::AppHandle& app) { set_tray_tooltip(app, translate("app.tray.tooltip")); };
  });
  build_tray_icon(f.app);
  set_tray_tooltip(f.app, translate("app.tray.tooltip"));
  ASSERT_EQ(shell.tray_icon.get()->layer->tooltip(), "Battery");

  // An empty error means the command succeeded.
  ASSERT_FALSE(set_language_command(f.app, "de").error);
  EXPECT_EQ(item(shell, kTrayOpenId)->label, "Kalvora öffnen");
  EXPECT_EQ(item(shell, kTrayAutostartId)->label, "Mit Windows starten");
  EXPECT_EQ(item(shell, kTrayQuitId)->label, "Beenden");
  EXPECT_EQ(item(shell, "app:check")->label, "Jetzt prüfen");
  // The text is kept in two places, the shell and the icon's layer, and both must change.
  EXPECT_EQ(shell.tooltip.get(), "Akku");
  EXPECT_EQ(shell.tray_icon.get()->layer->tooltip(), "Akku");
  EXPECT_TRUE(eventually([&] {
    auto calls = area->calls();
    // The change reaches the notification area through the worker, so the last recorded call is
    // polled and not read once.
    return calls.back().op == "modify" && calls.back().data.tooltip == "Akku";
  }));
  EXPECT_EQ(f.app.payloads("tolvik://language"), (std::vector<fw::Json>{"de"}));

  // A refused language leaves the labels alone.
  EXPECT_EQ(set_language_command(f.app, "xx").error, "unsupported language");
  EXPECT_EQ(item(shell, kTrayQuitId)->label, "Beenden");
}

// With no icon yet, the text is kept in the shell and goes out with the add itself, so the default
// name is not shown first.
TEST_F(TrayShellTest, TooltipSetBeforeTheIconIsBuiltIsTheIconsFirstTooltip) {
  Shell& shell = f.make_shell();
  set_tray_tooltip(f.app, "Battery 47 %");
  build_tray_icon(f.app);
  EXPECT_EQ(shell.tray_icon.get()->layer->tooltip(), "Battery 47 %");
  EXPECT_EQ(area->calls().front().op, "add");
  EXPECT_EQ(area->calls().front().data.tooltip, "Battery 47 %");
}

// The battery thread's first reading may come while the icon is being added: the icon still
// shows it once it stands, though the same text is never sent again.
TEST_F(TrayShellTest, TooltipSetDuringTheAddIsShownOnceTheIconStands) {
  Shell& shell = f.make_shell();
  // Closed before the thread starts, so the add cannot slip through.
  area->add_gate.close();
  std::thread building([&] { build_tray_icon(f.app); });
  // From here on the add has been recorded with its old tooltip and has not returned, which is the
  // moment the new text has to arrive.
  area->add_gate.wait_for_waiter();
  set_tray_tooltip(f.app, "Battery 47 %");
  area->add_gate.open();
  building.join();
  ASSERT_TRUE(shell.tray_icon.get());
  EXPECT_EQ(shell.tray_icon.get()->layer->tooltip(), "Battery 47 %");
  // The held add went out without the new text, so a modify must follow it once the icon is in
  // place.
  EXPECT_TRUE(eventually([&] {
    auto calls = area->calls();
    return calls.back().op == "modify" && calls.back().data.tooltip == "Battery 47 %";
  }));
}

// After Exit the loop runs nothing more: a battery-thread update must come back, not wait for good.
TEST_F(TrayShellTest, UpdatesAfterTheMainLoopEndedReturnInsteadOfBlocking) {
  Shell& shell = f.make_shell();
  build_tray_icon(f.app);
  f.app.main_loop_ended = true;
  // Shared with the detached thread, so the flag outlives the test body should the thread still be
  // running.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  // Detached and not joined: if one of the calls blocked, the wait below would fail the test,
  // where a join would hang it.
  std::thread([app = &f.app, returned] {
    set_tray_tooltip(*app, "Battery 12 %");
    relabel_tray_menu(*app, kTrayQuitId, "Beenden");
    tick_tray_autostart(*app, true);
    (void)tray_icon_rect(*app);
    *returned = true;
  }).detach();
  ASSERT_TRUE(eventually([&] { return returned->load(); }));
  // The tooltip text is stored even though the loop has ended, while the new menu label is not
  // applied.
  EXPECT_EQ(shell.tooltip.get(), "Battery 12 %");
  EXPECT_EQ(item(shell, kTrayQuitId)->label, "Quit");
}

TEST_F(TrayShellTest, IconClickRules) {
  enum class Then { Nothing, Shown, Hidden };
  struct Case {
    const char* name;
    // Subtracted from the clock's time to give the moment of the click. The age is counted in
    // whole seconds, so 1999 ms is 1 and is still acted on, while 2000 ms is 2 and is dropped.
    long waited_ms;  // from the click to the job
    bool visible, minimized;
    // Empty means the window was not hidden before, so the 400 ms rule has nothing to compare
    // with.
    std::optional<long> hidden_ms_ago;
    Then then;
  } cases[] = {
      {"stale after 2 s", 2000, false, false, std::nullopt, Then::Nothing},
      {"1.999 s counts as 1 s", 1999, false, false, std::nullopt, Then::Shown},
      {"visible: hide", 0, true, false, std::nullopt, Then::Hidden},
      {"visible but minimised: show", 0, true, true, std::nullopt, Then::Shown},
      {"hidden 399 ms ago by the click's focus loss", 0, false, false, 399, Then::Nothing},
      {"hidden 400 ms ago", 0, false, false, 400, Then::Shown},
  };
  for (const auto& c : cases) {
    // A new shell for each case, so the open count and the time of the last hide do not carry
    // over.
    ShellFixture env;
    env.app.ctx.assets = f.app.ctx.assets;
    Shell& shell = env.make_shell();
    auto window = std::make_shared<kv_test::FakeWindow>();
    window->visible = c.visible;
    window->minimized = c.minimized;
    env.app.window = window;
    // With the clock at 100000, 399 puts the hide at 99601, just inside the window in which a
    // click is ignored; 400 puts it at 99600, just outside.
    if (c.hidden_ms_ago) shell.last_hide.set(at(*now_ms - *c.hidden_ms_ago));

    handle_tray_icon_click(env.app, at(*now_ms - c.waited_ms));
    EXPECT_EQ(window->shows, c.then == Then::Shown ? 1 : 0) << c.name;
    EXPECT_EQ(window->hides, c.then == Then::Hidden ? 1 : 0) << c.name;
    // When nothing happens the window must stay as it was, so the expected value then comes from
    // the case's own start state.
    EXPECT_EQ(window->visible, c.then == Then::Shown || (c.then == Then::Nothing && c.visible)) << c.name;
    // Bringing back a minimised window shows it but is not counted as an opening, because it was
    // visible already.
    EXPECT_EQ(shell.window_opens.load(), c.then == Then::Shown && !c.visible ? 1u : 0u) << c.name;
    if (c.then == Then::Shown) {
      EXPECT_FALSE(window->minimized) << c.name;
    }
  }
}

// With no window to toggle, the click has to create exactly one and show it, and this counts as
// one opening.
TEST_F(TrayShellTest, ClickWithoutAWindowBuildsAndShowsIt) {
  Shell& shell = f.make_shell();
  shell.show_pending.set(false);
  handle_tray_icon_click(f.app, at(*now_ms));
  ASSERT_TRUE(f.app.wait_until([&] { return f.app.window && f.app.window->is_visible(); }));
  EXPECT_EQ(f.app.windows_created, 1);
  EXPECT_EQ(shell.window_opens.load(), 1u);
}

// The focus loss of the click itself comes first: after consent it hides the window, and the
// click, within 400 ms of that hide, leaves it hidden; before consent the click hides it.
TEST_F(TrayShellTest, ClickOnAShownWindowAfterAndBeforeConsent) {
  // Both passes end with the window hidden exactly once, but by different steps: with consent the
  // focus loss hides it, without consent the click does.
  for (bool consent : {true, false}) {
    ShellFixture env;
    env.app.ctx.assets = f.app.ctx.assets;
    Shell& shell = env.make_shell(consent ? std::optional<std::uint32_t>(2) : std::nullopt);
    shell.settings->with_map([](SettingsMap& m) { m["shell.trayHintShown"] = true; });
    auto window = std::make_shared<kv_test::FakeWindow>();
    window->visible = true;
    env.app.window = window;

    on_main_window_event(env.app, fw::WindowEvent::Unfocused);
    *now_ms += 120;
    // Keeps the default state and changes only the button, so the button alone must make the
    // handler ignore it.
    tray::TrayIconEvent right;
    right.button = tray::MouseButton::Right;
    on_tray_icon_event(env.app, right);  // not a left click: ignored
    tray::TrayIconEvent left_down;
    left_down.state = tray::ButtonState::Down;
    on_tray_icon_event(env.app, left_down);              // a press is not a click
    on_tray_icon_event(env.app, tray::TrayIconEvent{});  // left button released
    // The click is handled on the UI worker, so its queue must be empty before the window is
    // examined.
    kv_test::drain_ui_worker();
    EXPECT_FALSE(window->visible) << consent;
    // Zero would mean that neither step hid the window, and two that both did.
    EXPECT_EQ(window->hides, 1) << consent;
    // With consent the click comes 120 ms after the hide, inside the 400 ms, so it must not bring
    // the window back.
    EXPECT_EQ(window->shows, 0) << consent;
  }
}

}  // namespace
}  // namespace tolvik
