/*
 * Keeps slow notification-area calls off the threads that own icons. TrayWorker queues jobs on one
 * worker, stamps when each starts and remembers the last rectangles; TrayIcon holds the wanted
 * icon, tooltip and visibility under its mutex and sends copies of them as jobs. Mouse messages
 * come the other way: on_mouse finds a rectangle, builds an event and hands it to the owner's
 * callback. Attaching, swapping the menu and detaching bypass the queue and run on the caller's
 * thread. An icon keeps a plain reference to its worker, so the worker must outlive it.
 */
#include "shell/tray/tray_layer.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/work_queue.hpp"
#include "shell/tray/sni_notify_area.hpp"

namespace tolvik::tray {

namespace {

// Guards the slot in global_worker(); hold it for every access to that slot.
std::mutex g_global_mutex;

// Never destroyed: the tray's callers may still reach the worker while exit() runs on another thread.
std::shared_ptr<TrayWorker>& global_worker() {
  static auto* slot = new std::shared_ptr<TrayWorker>;
  return *slot;
}

// Works in 64 bits so the difference itself cannot overflow, then clamps it: 2147483647 - (-1) is
// 2147483648 and comes back as 2147483647.
std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  std::int64_t d = static_cast<std::int64_t>(a) - b;
  if (d > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (d < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

// A 1 x 1 rectangle at a pointer position (a NaN counts as 0).
TrayRect point_rect(double x, double y) {
  auto clamp = [](double v) {
    // NaN is unequal to itself, so v == v keeps it away from the cast. The upper bound is one
    // below the int32 maximum because 1 is added to the result for the right and bottom edges.
    return v == v ? static_cast<std::int32_t>(std::clamp(v, -2147483647.0, 2147483646.0)) : 0;
  };
  std::int32_t px = clamp(x), py = clamp(y);
  return TrayRect{px, py, px + 1, py + 1};
}

// Turns edges into position and size: the point 10.7, 20.2 gives the edges 10, 20, 11, 21 and from
// them position 10, 20 with size 1 x 1.
fw::PhysicalRect to_physical(const TrayRect& r) {
  return {r.left, r.top, saturating_sub(r.right, r.left), saturating_sub(r.bottom, r.top)};
}

void report_remove_failure() { std::fputs("Error removing system tray icon\n", stderr); }

}  // namespace

// Members are initialised in declaration order and origin_ is read from clock_, so clock_ has to
// stay declared before it. An empty clock falls back to the steady clock.
TrayWorker::TrayWorker(std::shared_ptr<NotifyArea> area, LayerTimings timings, Clock clock)
    : area_(std::move(area)),
      timings_(timings),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      origin_(clock_()),
      queue_(std::make_unique<plat::WorkQueue>("tray-shell")),
      busy_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

TrayWorker::~TrayWorker() = default;  // the worker keeps what it needs and lives on detached

TrayWorker& TrayWorker::global() {
  std::lock_guard lock(g_global_mutex);
  auto& slot = global_worker();
  if (!slot) slot = std::make_shared<TrayWorker>(make_sni_notify_area());
  return *slot;
}

// global() gives out a bare reference, so replacing a worker that icons still use needs another
// owner to keep the old one alive.
void TrayWorker::install_global(std::shared_ptr<TrayWorker> worker) {
  std::lock_guard lock(g_global_mutex);
  global_worker() = std::move(worker);
}

// Milliseconds since origin_, plus 1 so that a running job can't carry the idle value 0. A clock
// reading before origin_ counts as 0 ms.
std::uint64_t TrayWorker::stamp_now() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - origin_).count();
  return 1 + static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
}

void TrayWorker::post(Job job) {
  // The busy stamp says since when the worker has been in a call (0: idle), for worker_free().
  (void)queue_->post([busy = busy_, clock = clock_, origin = origin_, job = std::move(job)] {
    // Works on copies of busy_, clock_ and origin_ instead of this, so the job can still run after
    // the TrayWorker is gone; stamp_now() would need the object.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - origin).count();
    busy->store(1 + static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
    job();
    busy->store(0);
  });
}

// With stuck_after at 201 ms, a job begun at 500 ms has stamp 501: at 700 ms the elapsed time is
// 200 and the worker still counts as free, at 701 ms it is 201 and it does not.
bool TrayWorker::worker_free() const {
  std::uint64_t b = busy_->load();
  if (b == 0) return true;
  std::uint64_t now = stamp_now();
  std::uint64_t elapsed = now > b ? now - b : 0;
  return elapsed < static_cast<std::uint64_t>(timings_.stuck_after.count());
}

std::optional<TrayRect> TrayWorker::query_rect(std::uint32_t number) {
  if (worker_free()) {
    // The job holds its own reference to the area, since it may still be waiting or running after
    // call() has given up.
    auto area = area_;
    // Two layers of optional: the outer is empty when the time ran out, the inner when the area
    // answered without a rectangle. Only the first case falls through to the cache.
    auto answer = call<std::optional<TrayRect>>([area, number] { return area->get_rect(number); }, timings_.rect_wait);
    if (answer) {
      // In time: a rectangle is remembered; none is the answer, and the cache keeps what it had.
      if (*answer) remember_rect(number, **answer);
      return *answer;
    }
  }
  // Stuck, or no answer within the bound: the last good rectangle stands in.
  return cached_rect(number);
}

// cache_mutex_ is held just for the map access, not across a call into the area, so a stuck worker
// cannot block readers of the cache.
void TrayWorker::remember_rect(std::uint32_t number, TrayRect rect) {
  std::lock_guard lock(cache_mutex_);
  cache_[number] = rect;
}

std::optional<TrayRect> TrayWorker::cached_rect(std::uint32_t number) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(number);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

// ---- TrayIcon ----

TrayIcon::TrayIcon(TrayWorker& worker, std::uint32_t number, TrayIconAttributes attributes, EventHandler on_event,
                   MenuHandler on_menu)
    : worker_(worker),
      number_(number),
      id_(std::move(attributes.id)),
      on_event_(std::move(on_event)),
      on_menu_(std::move(on_menu)),
      icon_(std::move(attributes.icon)),
      tooltip_(std::move(attributes.tooltip)),
      menu_(std::move(attributes.menu)),
      menu_on_left_(attributes.menu_on_left_click),
      menu_on_right_(attributes.menu_on_right_click) {}

std::variant<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(TrayWorker& worker, TrayIconAttributes attributes,
                                                                      EventHandler on_event, MenuHandler on_menu) {
  std::uint32_t number = worker.next_icon_number();
  // Copied out first, because attributes is moved into the constructor below and attach() still
  // needs the menu.
  auto menu = attributes.menu;
  std::shared_ptr<TrayIcon> icon(
      new TrayIcon(worker, number, std::move(attributes), std::move(on_event), std::move(on_menu)));
  // Attached before the add is queued, so the listener is in place by the time the icon can
  // appear. The area gets a bare pointer here, which the destructor's detach() pairs with.
  if (auto attached = worker.area().attach(number, menu, icon.get()); !attached) return attached.error();
  unsigned flags = kNotifyMessage;
  {
    // The block ends the lock before snapshot(), which takes the same non-recursive mutex.
    std::lock_guard lock(icon->mutex_);
    if (icon->icon_) flags |= kNotifyIcon;
    if (icon->tooltip_) flags |= kNotifyTip;
  }
  auto data = icon->snapshot(flags);
  auto area = worker.area_shared();
  auto added = worker.call<bool>([area, data] { return area->add(data); }, worker.timings().add_wait);
  // A refusal and a timeout both read as false; an add that timed out stays queued and can still
  // succeed.
  icon->added_ = added.value_or(false);
  return icon;
}

// The job captures the area and the number, not this, so a remove that outlasts delete_wait can
// finish after the icon is gone.
TrayIcon::~TrayIcon() {
  auto area = worker_.area_shared();
  std::uint32_t number = number_;
  worker_.call<bool>(
      [area, number] {
        bool ok = area->remove(number);
        if (!ok) report_remove_failure();
        return ok;
      },
      worker_.timings().delete_wait);
  area->detach(number_);
}

// Takes mutex_ itself, so callers must not hold it. The fields are filled whatever the flags are;
// the flags say which of them the call is about. A missing tooltip becomes an empty text.
NotifyIconData TrayIcon::snapshot(unsigned flags) const {
  std::lock_guard lock(mutex_);
  NotifyIconData data;
  data.number = number_;
  data.flags = flags;
  data.icon = icon_;
  data.tooltip = cut_tooltip(tooltip_.value_or(""));
  data.hidden = !visible_;
  return data;
}

// Stores the value, then queues a snapshot taken at once, so a later setter does not alter a job
// already waiting. set_icon and set_visible take the same steps.
void TrayIcon::set_tooltip(const std::optional<std::string>& text) {
  {
    std::lock_guard lock(mutex_);
    tooltip_ = text;
  }
  auto data = snapshot(kNotifyTip);
  auto area = worker_.area_shared();
  worker_.post([area, data] { area->modify(data); });
}

void TrayIcon::set_icon(std::shared_ptr<const IconImage> icon) {
  {
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
  }
  auto data = snapshot(kNotifyIcon);
  auto area = worker_.area_shared();
  worker_.post([area, data] { area->modify(data); });
}

void TrayIcon::set_visible(bool visible) {
  {
    std::lock_guard lock(mutex_);
    visible_ = visible;
  }
  auto data = snapshot(kNotifyState);
  auto area = worker_.area_shared();
  worker_.post([area, data] { area->modify(data); });
}

// Goes straight to the area on the caller's thread, with no job and no snapshot, and after mutex_
// has been released.
void TrayIcon::set_menu(std::shared_ptr<TrayMenu> menu) {
  {
    std::lock_guard lock(mutex_);
    menu_ = menu;
  }
  worker_.area().set_menu(number_, std::move(menu));
}

void TrayIcon::set_show_menu_on_left_click(bool value) {
  std::lock_guard lock(mutex_);
  menu_on_left_ = value;
}

std::shared_ptr<TrayMenu> TrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::optional<std::string> TrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

// Can hold the caller for up to rect_wait, and may return an older rectangle from the cache.
std::optional<fw::PhysicalRect> TrayIcon::rect() {
  auto r = worker_.query_rect(number_);
  if (!r) return std::nullopt;
  return to_physical(*r);
}

void TrayIcon::on_mouse(MouseMessage message, double x, double y) {
  using Kind = TrayIconEvent::Kind;
  auto rect = worker_.query_rect(number_);
  // A host that has not answered yet (busy with the add, say) leaves no rectangle, but the
  // click itself says where the pointer was: that point locates the icon well enough.
  if (!rect) rect = point_rect(x, y);
  TrayIconEvent event;
  event.id = id_;
  event.x = x;
  event.y = y;
  event.rect = to_physical(*rect);
  auto click = [&](MouseButton button, ButtonState state) {
    event.kind = Kind::Click;
    event.button = button;
    event.state = state;
  };
  auto dbl = [&](MouseButton button) {
    event.kind = Kind::DoubleClick;
    event.button = button;
  };
  switch (message) {
    case MouseMessage::LeftDown: click(MouseButton::Left, ButtonState::Down); break;
    case MouseMessage::LeftUp: click(MouseButton::Left, ButtonState::Up); break;
    case MouseMessage::LeftDouble: dbl(MouseButton::Left); break;
    case MouseMessage::RightDown: click(MouseButton::Right, ButtonState::Down); break;
    case MouseMessage::RightUp: click(MouseButton::Right, ButtonState::Up); break;
    case MouseMessage::RightDouble: dbl(MouseButton::Right); break;
    case MouseMessage::MiddleDown: click(MouseButton::Middle, ButtonState::Down); break;
    case MouseMessage::MiddleUp: click(MouseButton::Middle, ButtonState::Up); break;
    case MouseMessage::MiddleDouble: dbl(MouseButton::Middle); break;
    case MouseMessage::Move: {
      // Reports the first Move message as Enter and those after it as Move. The lock ends with
      // this case, so the handler called below may use the icon's setters.
      std::lock_guard lock(mutex_);
      event.kind = entered_ ? Kind::Move : Kind::Enter;
      entered_ = true;
      break;
    }
  }
  // The menu itself is shown by the host from the item's exported menu; the event comes first.
  if (on_event_) on_event_(event);
}

void TrayIcon::on_menu_item(const std::string& id) {
  if (on_menu_) on_menu_(id);
}

// Adds the icon again from its current state. kNotifyState joins the flags just for a hidden icon;
// create() needs no such step because visible_ starts out true.
void TrayIcon::on_host_restarted() {
  unsigned flags = kNotifyMessage;
  {
    std::lock_guard lock(mutex_);
    if (icon_) flags |= kNotifyIcon;
    if (tooltip_) flags |= kNotifyTip;
    if (!visible_) flags |= kNotifyState;
  }
  auto data = snapshot(flags);
  auto area = worker_.area_shared();
  worker_.post([area, data] {
    // Remove and add share one job so that no other queued call comes between them. A failed
    // remove is reported and the add still goes ahead.
    if (!area->remove(data.number)) report_remove_failure();
    area->add(data);
  });
}

// ---- helpers ----

std::string cut_tooltip(const std::string& text) { return plat::cut_utf16(text, 127); }

std::variant<IconImage, std::string> icon_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                    std::uint32_t height) {
  if (rgba.size() % 4 != 0)
    return fmt::format(
        "The length of the `rgba` argument ({}) isn't divisible by 4, making it impossible to interpret as 32bpp "
        "RGBA pixels.",
        rgba.size());
  std::uint64_t pixels = rgba.size() / 4;
  // The product is taken in 64 bits: 65536 x 65536 is 4294967296 here, but would wrap to 0 in 32
  // bits and match an empty buffer.
  std::uint64_t expected = static_cast<std::uint64_t>(width) * height;
  if (pixels != expected)
    return fmt::format(
        "The specified dimensions ({}x{}) don't match the number of pixels supplied by the `rgba` argument ({}). For "
        "those dimensions, the expected pixel count is {}.",
        width, height, pixels, expected);
  // The count check alone lets 3000000000 x 0 with an empty buffer through, and that width does
  // not fit the signed 32-bit field.
  if (width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return fmt::format("OS error when instantiating the icon: {}", "dimensions too large");
  IconImage image;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
  image.argb.resize(rgba.size());
  // Moves alpha to the front of each pixel: the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
  for (std::size_t p = 0; p < rgba.size(); p += 4) {
    image.argb[p] = rgba[p + 3];
    image.argb[p + 1] = rgba[p];
    image.argb[p + 2] = rgba[p + 1];
    image.argb[p + 3] = rgba[p + 2];
  }
  return image;
}

}  // namespace tolvik::tray
