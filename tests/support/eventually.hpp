// Waits for what another thread or the main loop does after the caller has moved on.
#pragma once

#include <chrono>
#include <thread>

namespace kvtest {

// Polls fn every 10 ms until it is true or the time is up; the last poll comes at the deadline.
template <typename F>
bool eventually(F fn, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fn();
}

}  // namespace kvtest
