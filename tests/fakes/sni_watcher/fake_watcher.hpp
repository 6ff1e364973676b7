// A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on its own connection to
// the session bus, keeps the registered items (dropping one when its bus name goes away), and
// plays the host: reads item properties and menus, activates items and clicks menu entries.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace kv_test {

struct MenuNode {
  int id = 0;
  std::string type;  // "" or "separator"
  std::string label;
  bool enabled = true;
  std::string toggle_type;
  int toggle_state = 0;
};

class FakeWatcher {
 public:
  FakeWatcher();
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // Takes the watcher name and waits until the bus confirms it.
  bool own(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Gives the name up (the host goes away); registered items are forgotten.
  void release();
  // Answers each later registration only after the delay, as a busy tray host does.
  void set_register_delay(std::chrono::milliseconds delay);

  std::vector<std::string> items();
  // Waits until exactly n items are registered.
  bool wait_for_items(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool call_item(const std::string& service, const char* method, int x, int y);
  std::optional<std::string> string_property(const std::string& service, const char* name);
  // The ToolTip property's title.
  std::optional<std::string> tooltip_title(const std::string& service);
  std::optional<std::string> menu_path(const std::string& service);
  std::vector<MenuNode> menu(const std::string& service);
  bool click_menu(const std::string& service, int id);

  template <typename F>
  static bool eventually(F fn, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return kvtest::eventually(fn, timeout);
  }

  struct State;

 private:
  State* state_;
};

}  // namespace kv_test
