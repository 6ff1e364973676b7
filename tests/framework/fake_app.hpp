/*
 * Supplies an AppHandle for tests that must pass one but do not look at its effects: requests are
 * dropped and lookups find nothing.
 */
#pragma once

#include "framework/app_handle.hpp"

namespace fwtest {

// An application handle that does nothing; the dispatcher only passes it on.
class NullApp : public fw::AppHandle {
 public:
  void emit(const std::string&, const fw::Json&) override {}
  // Runs the job at once on the calling thread, so it has finished when the call returns and there
  // is no loop to wait for.
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool run_on_main_and_wait(const std::function<void()>& fn) override {
    fn();
    return true;
  }
  void exit(int) override {}
  std::shared_ptr<fw::Window> get_window(const std::string&) override { return nullptr; }
  std::shared_ptr<fw::Window> create_window(const fw::WindowOptions&, std::string*) override { return nullptr; }
  void on_window_event(std::function<void(const std::string&, fw::WindowEvent)>) override {}
  std::optional<std::string> notify(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::string executable_path() const override { return "/bin/true"; }
};

}  // namespace fwtest
