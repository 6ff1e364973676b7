/*
 * Queues failing, blocking and short tasks on the pools behind fw::spawn_task and
 * fw::spawn_blocking and checks that the short ones still finish. The tasks report through locals
 * captured by reference, guarded by a mutex or held in atomics.
 */
#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/panic.hpp"

namespace {

TEST(Runtime, PanickingTaskLeavesThePoolWorking) {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  // Forty failing tasks, twenty panics and twenty exceptions, are queued before the counting ones,
  // so losing a worker to each failure would show up as a count below 50.
  for (int i = 0; i < 20; ++i) fw::spawn_task([] { plat::panic("task failed"); });
  for (int i = 0; i < 20; ++i) fw::spawn_task([] { throw std::runtime_error("x"); });
  for (int i = 0; i < 50; ++i) {
    fw::spawn_task([&] {
      std::lock_guard l(m);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock l(m);
  // The wait gives up the mutex while it sleeps, so tasks can count. The predicate also covers the
  // case that all 50 finished before the wait began.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return done == 50; }));
}

TEST(Runtime, BlockedTasksDoNotStarveOthers) {
  // Long blocking work in one pool must not hold up short tasks in either pool.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 8; ++i) {
    fw::spawn_blocking([&] {
      ++blocked;
      std::unique_lock l(m);
      cv.wait(l, [&] { return release; });
    });
  }
  std::atomic<bool> quick{false}, quick_blocking{false};
  fw::spawn_task([&] { quick = true; });
  fw::spawn_blocking([&] { quick_blocking = true; });
  // Polls for at most 6000 times 5 ms, about 30 seconds, and stops as soon as both flags are set.
  for (int i = 0; i < 6000 && !(quick && quick_blocking); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(quick);
  EXPECT_TRUE(quick_blocking);
  {
    // Changing the flag under the mutex keeps a task from missing the wake-up between testing its
    // predicate and going to sleep.
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
