// The shared worker queue: a serial queue keeps the posting order and outlives a panicking job;
// a queue with more workers runs jobs side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/panic.hpp"
#include "platform/work_queue.hpp"
#include "tests/support/eventually.hpp"

namespace {

using kvtest::eventually;

TEST(WorkQueue, SerialKeepsTheOrderAndGoesOnAfterAPanic) {
  plat::WorkQueue queue("wq-serial");
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(queue.post([&, i] {
      if (i == 10) plat::panic("job 10 fails");
      std::lock_guard l(m);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return order.size() == 49;
  }));
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i)
    if (i != 10) expected.push_back(i);
  std::lock_guard l(m);
  EXPECT_EQ(order, expected);
}

TEST(WorkQueue, MoreWorkersRunJobsSideBySide) {
  plat::WorkQueue queue("wq-pool", 4);
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i) {
    queue.post([&] {
      ++waiting;
      while (!release) std::this_thread::yield();
    });
  }
  EXPECT_TRUE(eventually([&] { return waiting == 4; }));
  release = true;
}

}  // namespace
