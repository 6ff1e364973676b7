// The tray layer over the real StatusNotifierItem backend, on a private session bus with the
// test watcher playing the desktop's tray host.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/tray/sni_notify_area.hpp"
#include "shell/tray/tray_layer.hpp"
#include "tests/fakes/sni_watcher/fake_watcher.hpp"

namespace tolvik::tray {
namespace {

using kv_test::FakeWatcher;

// One private bus per test process, so parallel test processes never share a watcher name.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Starts the bus daemon and points the session bus address at it, so it has to run before
    // anything in the process connects to the session bus.
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

 private:
  GTestDBus* bus_ = nullptr;
};
// The registration happens while statics are initialised, before the tests run. GoogleTest takes
// ownership of the environment and deletes it; the variable exists only to make the call happen.
[[maybe_unused]] auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// Stands in for the app's main loop (the default context, as in the app: dbusmenu queues its
// click handling there): the item's incoming calls are dispatched here.
class DispatchLoop {
 public:
  DispatchLoop() : ctx_(g_main_context_ref(g_main_context_default())), loop_(g_main_loop_new(ctx_, FALSE)) {
    // The constructor returns only once the loop is running. A quit given before g_main_loop_run
    // had begun would be lost, and the join in the destructor would then never end.
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  ~DispatchLoop() {
    g_main_loop_quit(loop_);
    // The thread uses the loop until it is joined, so the references are dropped only afterwards.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  GMainContext* context() const { return ctx_; }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Filled by the icon's callbacks while the test thread reads it, so each access to the lists takes
// m.
struct Recorder {
  std::mutex m;
  std::vector<TrayIconEvent> events;
  std::vector<std::string> menu_ids;
  // Counts presses and releases alike, so one full click adds two. It locks m itself and must not
  // be called with m already held.
  size_t clicks() {
    std::lock_guard l(m);
    size_t n = 0;
    for (auto& e : events) n += e.kind == TrayIconEvent::Kind::Click;
    return n;
  }
};

// The last field is the tick, set here on the autostart entry alone. The underscore in the first
// label is there to check how labels are escaped on their way to the host.
std::shared_ptr<TrayMenu> shell_like_menu() {
  return std::make_shared<TrayMenu>(std::vector<MenuItem>{
      {"tolvik:open", MenuItemKind::Plain, "Open Kal_vora", true, false},
      {"", MenuItemKind::Separator, "", true, false},
      {"tolvik:autostart", MenuItemKind::Check, "Start with Windows", true, true},
      {"tolvik:quit", MenuItemKind::Plain, "Quit", true, false},
  });
}

// Follows one item from registration to removal. The loop is declared first and so destroyed last,
// which keeps calls dispatched while the icon and the worker go away. The recorder is declared
// before the icon because the callbacks refer to it.
TEST(SniTray, ItemRegistersWithTooltipMenuAndReportsClicks) {
  DispatchLoop loop;
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.own());
  TrayWorker shell(make_sni_notify_area(loop.context()));
  Recorder rec;
  auto menu = shell_like_menu();
  TrayIconAttributes attrs;
  attrs.id = "main";
  attrs.tooltip = "Kalvora";
  attrs.menu = menu;
  attrs.menu_on_left_click = false;
  auto made = TrayIcon::create(
      shell, attrs,
      [&](const TrayIconEvent& e) {
        std::lock_guard l(rec.m);
        rec.events.push_back(e);
      },
      [&](const std::string& id) {
        std::lock_guard l(rec.m);
        rec.menu_ids.push_back(id);
      });
  // The text after << is evaluated only when the check fails, so reading the error string does not
  // throw on success.
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<TrayIcon>>(made)) << std::get<std::string>(made);
  auto icon = std::get<std::shared_ptr<TrayIcon>>(std::move(made));
  EXPECT_TRUE(icon->added());
  ASSERT_TRUE(watcher.wait_for_items(1));
  const std::string service = watcher.items()[0];

  EXPECT_EQ(watcher.tooltip_title(service), "Kalvora");
  EXPECT_EQ(watcher.string_property(service, "Status"), "Active");
  EXPECT_EQ(watcher.menu_path(service), "/MenuBar");

  std::vector<kv_test::MenuNode> nodes;
  // The predicate stores what it fetched, so the layout that ended the wait is the one examined
  // below.
  ASSERT_TRUE(FakeWatcher::eventually([&] { return (nodes = watcher.menu(service)).size() == 4; })) << nodes.size();
  EXPECT_EQ(nodes[0].label, "Open Kal__vora");  // the underscore shows instead of marking a mnemonic
  EXPECT_EQ(nodes[1].type, "separator");
  EXPECT_EQ(nodes[2].label, "Start with Windows");
  EXPECT_EQ(nodes[2].toggle_type, "checkmark");
  EXPECT_EQ(nodes[2].toggle_state, 1);
  EXPECT_EQ(nodes[3].label, "Quit");

  // Left click: Activate arrives as a left press and release at the activation point.
  ASSERT_TRUE(watcher.call_item(service, "Activate", 1200, 5));
  // One Activate gives two events, so index 0 is the press and index 1 the release.
  ASSERT_TRUE(FakeWatcher::eventually([&] { return rec.clicks() == 2; }));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.events[1].button, MouseButton::Left);
    EXPECT_EQ(rec.events[1].state, ButtonState::Up);
    EXPECT_EQ(rec.events[1].rect.x, 1200);
    EXPECT_EQ(rec.events[1].rect.y, 5);
  }
  ASSERT_TRUE(watcher.call_item(service, "ContextMenu", 1200, 5));
  // The second pair brings the total to four; index 3 is the release of the right button.
  ASSERT_TRUE(FakeWatcher::eventually([&] { return rec.clicks() == 4; }));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.events[3].button, MouseButton::Right);
  }

  // The id comes from the layout fetched above, where node 3 is Quit.
  ASSERT_TRUE(watcher.click_menu(service, nodes[3].id));
  ASSERT_TRUE(FakeWatcher::eventually([&] {
    std::lock_guard l(rec.m);
    // Compares the whole list, so an extra or repeated id would fail as well.
    return rec.menu_ids == std::vector<std::string>{"tolvik:quit"};
  }));

  // The icon was given this same menu object, so changing it here has to reach the host without
  // any call on the icon. The host sees the change some time later, hence the polling.
  menu->set_checked("tolvik:autostart", false);
  menu->set_label("tolvik:quit", "Beenden");
  EXPECT_TRUE(FakeWatcher::eventually([&] {
    auto n = watcher.menu(service);
    return n.size() == 4 && n[2].toggle_state == 0 && n[3].label == "Beenden";
  }));

  // The earlier variant was moved from, so this is the test's last reference, and dropping it has
  // to take the item off the host.
  icon.reset();
  EXPECT_TRUE(watcher.wait_for_items(0));
}

// The tooltip and visibility are changed after creation, so what the host sees after its restart
// must be the icon's current state and not the attributes it was made with.
TEST(SniTray, HostRestartReaddsTheItemWithItsState) {
  DispatchLoop loop;
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.own());
  TrayWorker shell(make_sni_notify_area(loop.context()));
  TrayIconAttributes attrs;
  attrs.id = "main";
  attrs.tooltip = "Kalvora";
  attrs.menu = shell_like_menu();
  auto icon = std::get<std::shared_ptr<TrayIcon>>(TrayIcon::create(shell, attrs, nullptr, nullptr));
  ASSERT_TRUE(watcher.wait_for_items(1));
  const std::string service = watcher.items()[0];

  icon->set_tooltip(std::string("Battery 47 %"));
  icon->set_visible(false);
  // Both changes must have reached the item before the watcher goes away; otherwise the checks
  // after the restart could not tell kept state from a late update.
  ASSERT_TRUE(FakeWatcher::eventually([&] { return watcher.tooltip_title(service) == "Battery 47 %"; }));
  ASSERT_TRUE(FakeWatcher::eventually([&] { return watcher.string_property(service, "Status") == "Passive"; }));

  watcher.release();
  EXPECT_TRUE(watcher.items().empty());
  // Owning the name again is all the test does: the item has to notice it and register by itself,
  // under the same service string as before.
  ASSERT_TRUE(watcher.own());
  ASSERT_TRUE(watcher.wait_for_items(1));
  const std::string again = watcher.items()[0];
  EXPECT_EQ(again, service);
  EXPECT_EQ(watcher.tooltip_title(again), "Battery 47 %");
  EXPECT_EQ(watcher.string_property(again, "Status"), "Passive");
}

TEST(SniTray, AddWithoutAWatcherFailsAndTheWatcherArrivingAddsTheItem) {
  DispatchLoop loop;
  TrayWorker shell(make_sni_notify_area(loop.context()));
  TrayIconAttributes attrs;
  attrs.id = "main";
  attrs.tooltip = "Kalvora";
  // Creation still yields an icon when there is no host to add it to; std::get would throw if it
  // had answered with an error. Only added() tells the difference, and the icon must be kept for
  // the later arrival to have any effect.
  auto icon = std::get<std::shared_ptr<TrayIcon>>(TrayIcon::create(shell, attrs, nullptr, nullptr));
  EXPECT_FALSE(icon->added());
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.own());
  ASSERT_TRUE(watcher.wait_for_items(1));
  EXPECT_EQ(watcher.tooltip_title(watcher.items()[0]), "Kalvora");
}

}  // namespace
}  // namespace tolvik::tray
