// A notification area that the test steers: each call can be made to block on a gate, fail,
// or answer with a given rectangle; every call is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "shell/tray/notify_area.hpp"

namespace tolvik::tray::testing {

// Starts open, so calls run straight through until a test closes it. Closing holds the calls that
// come later, and opening releases every call held at that moment.
class Gate {
 public:
  void close() {
    std::lock_guard l(m_);
    open_ = false;
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(m_);
    waiting_++;
    // The count goes up and is announced before the wait, which is what wakes wait_for_waiter.
    // With the gate open, it rises and falls under one hold of the lock, so a call that merely
    // passes through is never taken for a held one.
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    waiting_--;
  }
  // Waits until a call is held at the gate.
  void wait_for_waiter() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

struct Call {
  std::string op;  // "add", "modify", "remove", "rect"
  NotifyIconData data;
};

class FakeNotifyArea : public NotifyArea {
 public:
  Gate add_gate, rect_gate, remove_gate;
  std::atomic<bool> add_ok{true}, remove_ok{true};
  // Read in attach without the lock, so set it before the icon is created.
  std::optional<std::string> attach_error;

  void set_rect(std::optional<TrayRect> r) {
    std::lock_guard l(m_);
    rect_ = r;
  }
  std::vector<Call> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  int count(const std::string& op) {
    std::lock_guard l(m_);
    int n = 0;
    for (auto& c : calls_) n += c.op == op;
    return n;
  }
  NotifyAreaListener* listener() {
    std::lock_guard l(m_);
    return listener_;
  }

  plat::Status<> attach(std::uint32_t, std::shared_ptr<TrayMenu>, NotifyAreaListener* l) override {
    // A failed attach leaves the listener as it was.
    if (attach_error) return plat::fail(*attach_error);
    std::lock_guard g(m_);
    listener_ = l;
    return plat::kOk;
  }
  void detach(std::uint32_t) override {
    std::lock_guard g(m_);
    listener_ = nullptr;
  }
  void set_menu(std::uint32_t, std::shared_ptr<TrayMenu>) override {}
  bool add(const NotifyIconData& d) override {
    // Recorded before the gate, so calls() and count() already show a call that is still held
    // there.
    record("add", d);
    add_gate.pass();
    // Read after the gate, so a test can still choose the result while the call is held.
    return add_ok;
  }
  bool modify(const NotifyIconData& d) override {
    record("modify", d);
    return true;
  }
  bool remove(std::uint32_t n) override {
    NotifyIconData d;
    d.number = n;
    record("remove", d);
    remove_gate.pass();
    return remove_ok;
  }
  std::optional<TrayRect> get_rect(std::uint32_t n) override {
    NotifyIconData d;
    d.number = n;
    record("rect", d);
    std::optional<TrayRect> r;
    {
      std::lock_guard l(m_);
      // The answer is taken before the gate: a set_rect made while this call is held changes the
      // next answer, not this one.
      r = rect_;
    }
    rect_gate.pass();
    return r;
  }

 private:
  void record(const char* op, const NotifyIconData& d) {
    std::lock_guard l(m_);
    calls_.push_back({op, d});
  }
  std::mutex m_;
  std::vector<Call> calls_;
  std::optional<TrayRect> rect_;
  NotifyAreaListener* listener_ = nullptr;
};

}  // namespace tolvik::tray::testing
