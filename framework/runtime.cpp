#include "framework/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/panic.hpp"
#include "platform/thread.hpp"

namespace fw {
namespace {

// Workers start on demand, up to a limit, and then stay; a panicking task ends only itself.
class Pool {
 public:
  Pool(const char* name, std::size_t max_threads) : name_(name), max_threads_(max_threads) {}

  void post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    auto started = plat::spawn_thread(name_, [this] { work(); });
    if (!started.ok()) {
      std::lock_guard relock(mutex_);
      --threads_;
      if (threads_ == 0) plat::panic("failed to spawn thread");
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        cv_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      plat::run_guarded([&] {
        try {
          task();
        } catch (const plat::PanicUnwind&) {
          throw;
        } catch (...) {
          // A task's exception has nowhere to go; dropping it keeps the worker alive.
        }
      });
    }
  }

  const char* name_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Pools live for the whole process (workers may still run while statics are destroyed).
Pool& task_pool() {
  static Pool* pool = new Pool("fw-task", 16);
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool("fw-blocking", 64);
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> task) { task_pool().post(std::move(task)); }

void spawn_blocking(std::function<void()> task) { blocking_pool().post(std::move(task)); }

}  // namespace fw
