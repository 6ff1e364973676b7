/*
 * Checks the tray layer's time limits, rectangle cache and event mapping by running a real worker
 * against a steered notification area. Closed gates hold the worker inside a call, and a
 * hand-moved clock decides how long that call seems to have run. Waits for an answer are
 * different: they pass in real time, so the fixture makes them short. Results are read from the
 * calls recorded by the area, the events handed to the icon's callback and the worker's cache. The
 * tooltip and image tests at the end call plain functions and need no worker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/tray/tray_layer.hpp"
#include "tests/tray/fake_notify_area.hpp"

namespace tolvik::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifyArea;

// The time sits in a shared atomic: the worker may read it from its own thread while a test moves
// it.
struct FakeClock {
  std::shared_ptr<std::atomic<long>> ms = std::make_shared<std::atomic<long>>(1000);
  TrayWorker::Clock fn() const {
    // Copied to a local so that the returned function holds the counter itself and does not depend
    // on this object.
    auto m = ms;
    return [m] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); };
  }
  void advance(long d) { *ms += d; }
};

class TrayLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    timings.add_wait = 100ms;
    timings.rect_wait = 40ms;
    timings.delete_wait = 100ms;
    // The worker gets the fake clock, but the three waits above still elapse in real time.
    shell = std::make_unique<TrayWorker>(area, timings, clock.fn());
  }
  // Runs before the members are destroyed, so a call still held at a gate can finish before the
  // worker is torn down.
  void TearDown() override {
    area->add_gate.open();
    area->rect_gate.open();
    area->remove_gate.open();
  }
  // The callback appends without a lock, so a caller that passes events must read them only when
  // no event can be arriving. If creation fails, std::get throws and the test fails there.
  std::shared_ptr<TrayIcon> make_icon(TrayIconAttributes attrs = {}, std::vector<TrayIconEvent>* events = nullptr) {
    if (attrs.id.empty()) attrs.id = "main";
    auto made = TrayIcon::create(
        *shell, attrs,
        [events](const TrayIconEvent& e) {
          if (events) events->push_back(e);
        },
        nullptr);
    return std::get<std::shared_ptr<TrayIcon>>(made);
  }
  // Holds the worker inside a call until the gate opens.
  void block_worker() {
    // The gate is closed before the call is posted, and the wait ends only when the worker is
    // really inside it. The held call counts as a "rect" call, and its number 999 is one the tests
    // do not query.
    area->rect_gate.close();
    shell->post([a = area] { a->get_rect(999); });
    area->rect_gate.wait_for_waiter();
  }

  std::shared_ptr<FakeNotifyArea> area = std::make_shared<FakeNotifyArea>();
  LayerTimings timings;
  FakeClock clock;
  std::unique_ptr<TrayWorker> shell;
};

TEST_F(TrayLayer, LiveRectangleIsCachedAndANoneInTimeIsTheAnswer) {
  area->set_rect(TrayRect{10, 20, 34, 44});
  EXPECT_EQ(shell->query_rect(1), (TrayRect{10, 20, 34, 44}));
  area->set_rect(std::nullopt);
  // An answer of none that comes in time is passed on as it is; the cache does not replace it.
  EXPECT_EQ(shell->query_rect(1), std::nullopt);
  EXPECT_EQ(shell->cached_rect(1), (TrayRect{10, 20, 34, 44}));  // kept for a stuck worker
  EXPECT_EQ(shell->query_rect(2), std::nullopt);
}

TEST_F(TrayLayer, StuckWorkerAnswersFromTheCacheWithoutAsking) {
  shell->remember_rect(1, TrayRect{1, 2, 3, 4});
  block_worker();
  clock.advance(300);  // the call has now run for 300 ms
  EXPECT_FALSE(shell->worker_free());
  // Taken after the worker was blocked, so the held call is already included and any rise would
  // come from the two queries.
  int asked = area->count("rect");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shell->query_rect(1), (TrayRect{1, 2, 3, 4}));
  EXPECT_EQ(shell->query_rect(2), std::nullopt);
  // Measured in real time: finishing within the 40 ms a query may wait shows that neither query
  // waited for the worker.
  EXPECT_LT(std::chrono::steady_clock::now() - started, timings.rect_wait);
  EXPECT_EQ(area->count("rect"), asked);  // nothing was queued behind the stuck call
}

// Pins the limit: a call that has run for exactly 200 ms still counts as free, one of 201 ms does
// not.
TEST_F(TrayLayer, BusyButNotYetStuckStillCountsAsFree) {
  block_worker();
  clock.advance(200);
  EXPECT_TRUE(shell->worker_free());
  clock.advance(1);
  EXPECT_FALSE(shell->worker_free());
}

TEST_F(TrayLayer, LateRectangleIsDiscarded) {
  shell->remember_rect(1, TrayRect{1, 1, 2, 2});
  area->set_rect(TrayRect{50, 50, 60, 60});
  area->rect_gate.close();
  EXPECT_EQ(shell->query_rect(1), (TrayRect{1, 1, 2, 2}));  // after the 40 ms bound
  area->rect_gate.open();
  // Gives the worker time to finish the released call, which already carries the 50, 50 rectangle.
  // Without the pause the check could pass simply by coming too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shell->cached_rect(1), (TrayRect{1, 1, 2, 2}));
}

TEST_F(TrayLayer, AddAndDeleteWaitsAreBounded) {
  area->add_gate.close();
  auto started = std::chrono::steady_clock::now();
  auto icon = make_icon();
  EXPECT_FALSE(icon->added());
  // A loose bound over the 100 ms wait, so a slow machine does not fail the test while an endless
  // wait does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The worker has to get out of the add before it can reach the remove that is held next.
  area->add_gate.open();

  area->remove_gate.close();
  started = std::chrono::steady_clock::now();
  icon.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(area->listener(), nullptr);  // detached even though the delete never answered
}

TEST_F(TrayLayer, FailedAttachIsTheError) {
  area->attach_error = "no session bus";
  auto made = TrayIcon::create(*shell, {}, nullptr, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  EXPECT_EQ(std::get<std::string>(made), "no session bus");
}

TEST_F(TrayLayer, HostRestartReaddsWithTheKeptTooltipAndHiddenState) {
  TrayIconAttributes attrs;
  attrs.tooltip = "first";
  auto icon = make_icon(attrs);
  EXPECT_TRUE(icon->added());
  icon->set_tooltip(std::string("Battery 80 %"));
  icon->set_visible(false);
  area->listener()->on_host_restarted();
  // The second add is made by the worker, so it needs a moment to appear in the record.
  std::this_thread::sleep_for(50ms);
  auto calls = area->calls();
  ASSERT_GE(calls.size(), 5u);
  const auto& readd = calls.back();
  EXPECT_EQ(calls[calls.size() - 2].op, "remove");
  EXPECT_EQ(readd.op, "add");
  EXPECT_EQ(readd.data.tooltip, "Battery 80 %");
  // The flags are checked besides the values, since they mark which fields of the call are meant
  // to be used.
  EXPECT_TRUE(readd.data.flags & kNotifyTip);
  EXPECT_TRUE(readd.data.flags & kNotifyState);
  EXPECT_TRUE(readd.data.hidden);
}

TEST_F(TrayLayer, ClicksCarryTheRectangleOrTheirOwnPoint) {
  std::vector<TrayIconEvent> events;
  auto icon = make_icon({}, &events);
  // A host that has not answered yet: the click's own position locates the icon.
  area->listener()->on_mouse(MouseMessage::LeftUp, 5, 6);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(events[0].rect.x, 5);
  EXPECT_EQ(events[0].rect.y, 6);
  // Without a rectangle the event carries one of width 1 at the click's own point.
  EXPECT_EQ(events[0].rect.width, 1);
  events.clear();
  area->set_rect(TrayRect{100, 200, 124, 224});
  area->listener()->on_mouse(MouseMessage::LeftUp, 110, 210);
  area->listener()->on_mouse(MouseMessage::RightDown, 110, 210);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(events[0].button, MouseButton::Left);
  EXPECT_EQ(events[0].state, ButtonState::Up);
  EXPECT_EQ(events[0].id, "main");
  EXPECT_EQ(events[0].rect.x, 100);
  // The area gives edges and the event gives a size: from 100 to 124 the width is 24.
  EXPECT_EQ(events[0].rect.width, 24);
  EXPECT_EQ(events[1].button, MouseButton::Right);
  EXPECT_EQ(events[1].state, ButtonState::Down);
}

TEST(TrayTooltip, CutTo127Utf16Units) {
  EXPECT_EQ(cut_tooltip(std::string(200, 'a')), std::string(127, 'a'));
  EXPECT_EQ(cut_tooltip("short"), "short");
  // A character outside the BMP takes two units and is never split.
  std::string emoji = "\xF0\x9F\x94\x8B";
  std::string text = std::string(126, 'b') + emoji;
  // 126 units and a pair make 128, one too many, so the whole character goes and 126 units remain.
  EXPECT_EQ(cut_tooltip(text), std::string(126, 'b'));
  std::string three = std::string(125, 'c') + emoji + "d";
  // Here 125 units and the pair make exactly 127, so the emoji stays and only the "d" is cut.
  EXPECT_EQ(cut_tooltip(three), std::string(125, 'c') + emoji);
  // Two-byte characters count one unit each.
  std::string umlauts;
  for (int i = 0; i < 130; ++i) umlauts += "\xC3\xA4";
  // 127 of the 130 characters are kept, at two bytes each: 254 bytes.
  EXPECT_EQ(cut_tooltip(umlauts).size(), 127u * 2);
}

TEST(TrayIconImage, RgbaChecksAndConversion) {
  // 15 bytes do not fit 2x2 either, but the length error is the one reported.
  auto bad_len = icon_from_rgba(std::vector<std::uint8_t>(15), 2, 2);
  EXPECT_EQ(std::get<std::string>(bad_len),
            "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to interpret as 32bpp "
            "RGBA pixels.");
  // 16 bytes are 4 whole pixels, so the length passes and the dimensions, asking for 9, are
  // refused.
  auto bad_dims = icon_from_rgba(std::vector<std::uint8_t>(16), 3, 3);
  EXPECT_EQ(std::get<std::string>(bad_dims),
            "The specified dimensions (3x3) don't match the number of pixels supplied by the `rgba` argument (4). For "
            "those dimensions, the expected pixel count is 9.");
  auto ok = icon_from_rgba({1, 2, 3, 4, 5, 6, 7, 8}, 2, 1);
  const auto& img = std::get<IconImage>(ok);
  EXPECT_EQ(img.width, 2);
  // Alpha moves to the front of each pixel: 1, 2, 3, 4 becomes 4, 1, 2, 3.
  EXPECT_EQ(img.argb, (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
}

}  // namespace
}  // namespace tolvik::tray
