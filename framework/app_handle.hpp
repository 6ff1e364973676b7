// What the shell and the app see of the running application. Thread-safe: any thread may
// call any member. The rules of emit, open_url and exit are applied here, above the back end, so
// that the GTK application and every test fake (tests/support/fake_app.hpp) keep them alike; the
// back end only does the *_impl primitives.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "config/app_context.hpp"
#include "framework/invoke.hpp"
#include "framework/window.hpp"
#include "platform/result.hpp"

namespace fw {

enum class RunEvent { Ready, ExitRequested, Exit };

// Window event reported to the shell's window listener.
enum class WindowEvent { CloseRequested, Focused, Unfocused, Minimized, Shown, Hidden, Destroyed };

// Typed state: the first value stored for a type stays (a second offer is discarded).
class StateManager {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  StateManager& state() { return state_; }

  // Sends an event to every page; the payload arrives as the listener's `payload`. An event
  // name outside the page's rule (is_valid_event_name) is dropped.
  void emit(const std::string& event, const Json& payload);
  // Queues fn to run on the main loop and returns at once.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs fn on the main loop and waits for it (on the main thread: at once). Gives up once the
  // loop has ended: then fn does not run and the answer is false, so no caller blocks for good.
  virtual bool run_on_main_and_wait(const std::function<void()>& fn) = 0;
  // Asks the event loop to end; run() then returns code. The first request decides the code: a
  // later one (a signal during a quit) changes nothing.
  void exit(int code);

  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // Creates a window with its web view.
  virtual plat::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  // Called for every window event of every window (main loop).
  virtual void on_window_event(std::function<void(const std::string& label, WindowEvent)> listener) = 0;

  // Desktop notification.
  virtual plat::Status<> notify(const std::string& title, const std::string& body) = 0;
  // Opens an https link with the desktop's handler (never through a shell); any other link is
  // refused.
  plat::Status<> open_url(const std::string& url);

  // Executable of this process (absolute), for relaunches.
  virtual std::string executable_path() const = 0;

  // The build-time configuration the application was built with (identity, plugin settings,
  // default icon). A handle without one (a test fake) answers an empty context.
  virtual const config::AppContext& context() const;

 protected:
  // The back end's primitives, called only once the rules above have let the call through.
  virtual void emit_impl(const std::string& event, const Json& payload) = 0;
  virtual void exit_impl(int code) = 0;
  virtual plat::Status<> open_url_impl(const std::string& url) = 0;

 private:
  StateManager state_;
  std::atomic<bool> exit_requested_{false};
};

}  // namespace fw
