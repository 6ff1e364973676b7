// The tray icon layer: every notification-area call runs on the worker thread "tray-shell";
// callers wait only within a bound (2 s add, 150 ms rectangle, 1 s delete), and not at all for
// a rectangle while the worker has been stuck in a call for 201 ms or more (the rectangle then
// comes from the cache of the last good answers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/window.hpp"
#include "platform/work_queue.hpp"
#include "shell/tray/notify_area.hpp"
#include "shell/tray/tray_menu.hpp"

namespace tolvik::tray {

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;
  double x = 0, y = 0;    // pointer, physical pixels
  fw::PhysicalRect rect;  // icon rectangle, physical pixels
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;  // Click only
};

struct LayerTimings {
  std::chrono::milliseconds add_wait{2000};
  std::chrono::milliseconds rect_wait{150};
  std::chrono::milliseconds delete_wait{1000};
  std::chrono::milliseconds stuck_after{201};
};

// The worker, its busy stamp and the rectangle cache. One per process in the app (global());
// tests make their own with a fake clock.
class TrayWorker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Job = std::function<void()>;

  explicit TrayWorker(std::shared_ptr<NotifyArea> area, LayerTimings timings = {}, Clock clock = nullptr);
  ~TrayWorker();
  TrayWorker(const TrayWorker&) = delete;
  TrayWorker& operator=(const TrayWorker&) = delete;

  // The process's layer over the StatusNotifierItem backend (made on first use), unless
  // install_global ran first.
  static TrayWorker& global();
  static void install_global(std::shared_ptr<TrayWorker> worker);

  NotifyArea& area() { return *area_; }
  std::shared_ptr<NotifyArea> area_shared() const { return area_; }
  const LayerTimings& timings() const { return timings_; }

  // Queues a job for tray-shell; never waits. The worker starts on the first post.
  void post(Job job);
  // Queues a job and waits for its answer until the bound; none when it did not come in time
  // (a late answer is discarded).
  template <typename T>
  std::optional<T> call(std::function<T()> job, std::chrono::milliseconds bound) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    post([slot, job = std::move(job)] {
      T value = job();
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(value);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_for(lock, bound, [&] { return slot->value.has_value(); });
    return std::move(slot->value);
  }

  // The rectangle rules: live answer when the worker is free and answers within the bound,
  // else the cached rectangle, else none.
  std::optional<TrayRect> query_rect(std::uint32_t number);
  // The activation point stands in for the rectangle where the host gives no geometry.
  void remember_rect(std::uint32_t number, TrayRect rect);
  std::optional<TrayRect> cached_rect(std::uint32_t number) const;

  // Whether the worker counts as free now (idle, or busy for less than stuck_after).
  bool worker_free() const;
  std::uint32_t next_icon_number() { return counter_.fetch_add(1); }

 private:
  std::uint64_t stamp_now() const;

  std::shared_ptr<NotifyArea> area_;
  LayerTimings timings_;
  Clock clock_;
  std::chrono::steady_clock::time_point origin_;
  std::unique_ptr<plat::WorkQueue> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> busy_;
  mutable std::mutex cache_mutex_;
  std::map<std::uint32_t, TrayRect> cache_;
  std::atomic<std::uint32_t> counter_{1};
};

struct TrayIconAttributes {
  std::string id;
  std::shared_ptr<const IconImage> icon;
  std::optional<std::string> tooltip;
  std::shared_ptr<TrayMenu> menu;
  bool menu_on_left_click = true;
  bool menu_on_right_click = true;
};

// One icon in the notification area. Its setters queue modifications without waiting; its
// last release deletes the icon (waiting at most the delete bound).
class TrayIcon : private NotifyAreaListener {
 public:
  using EventHandler = std::function<void(const TrayIconEvent&)>;
  using MenuHandler = std::function<void(const std::string& item_id)>;

  // Main thread. The add is waited for at most the add bound; a failed or late add is not an
  // error (the icon comes back on the next host restart). Returns the error text when the
  // receiving end cannot be made.
  static std::variant<std::shared_ptr<TrayIcon>, std::string> create(TrayWorker& worker, TrayIconAttributes attributes,
                                                                     EventHandler on_event, MenuHandler on_menu);
  ~TrayIcon() override;

  const std::string& id() const { return id_; }
  std::uint32_t number() const { return number_; }
  // Whether the add reported success in time (for the log; the icon works either way).
  bool added() const { return added_; }

  void set_tooltip(const std::optional<std::string>& text);
  void set_icon(std::shared_ptr<const IconImage> icon);
  void set_visible(bool visible);
  void set_menu(std::shared_ptr<TrayMenu> menu);
  void set_show_menu_on_left_click(bool value);
  std::shared_ptr<TrayMenu> menu() const;
  std::optional<std::string> tooltip() const;

  // The icon rectangle as position and size, or none.
  std::optional<fw::PhysicalRect> rect();

 private:
  TrayIcon(TrayWorker& worker, std::uint32_t number, TrayIconAttributes attributes, EventHandler on_event,
           MenuHandler on_menu);
  void on_mouse(MouseMessage message, double x, double y) override;
  void on_menu_item(const std::string& id) override;
  void on_host_restarted() override;
  NotifyIconData snapshot(unsigned flags) const;

  TrayWorker& worker_;
  std::uint32_t number_;
  std::string id_;
  EventHandler on_event_;
  MenuHandler on_menu_;
  mutable std::mutex mutex_;
  std::shared_ptr<const IconImage> icon_;
  std::optional<std::string> tooltip_;
  std::shared_ptr<TrayMenu> menu_;
  bool menu_on_left_ = true;
  bool menu_on_right_ = true;
  bool visible_ = true;
  bool entered_ = false;
  bool added_ = false;
};

// The tooltip as the notification area holds it: at most 127 UTF-16 units, never a broken
// surrogate pair or UTF-8 sequence.
std::string cut_tooltip(const std::string& text);

// RGBA bytes to the icon image; the error texts say what is wrong with the buffer.
std::variant<IconImage, std::string> icon_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace tolvik::tray
