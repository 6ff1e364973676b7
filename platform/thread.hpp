// Named threads. The full name stays in the process (logs, crash entries); the kernel gets
// at most 15 bytes of it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace plat {

// The name given to the calling thread by spawn_thread or name_current_thread; "main" for
// the main thread once marked, "<unnamed>" otherwise.
std::string current_thread_name();
void name_current_thread(const std::string& name);

// A started thread; join() waits for it. A handle that is dropped without join() detaches.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  explicit ThreadHandle(pthread_t tid) : tid_(tid), joinable_(true) {}
  ThreadHandle(ThreadHandle&& other) noexcept;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();
  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t tid_{};
  bool joinable_ = false;
};

// Starts a thread running fn under run_guarded (a panic ends only that thread), or fails with
// the system's reason. stack_size 0 keeps the default.
Result<ThreadHandle> spawn_thread(const std::string& name, std::function<void()> fn, std::size_t stack_size = 0);

}  // namespace plat
