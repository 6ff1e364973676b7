// The main thread's stack taken from another thread through the capture signal.
#include "platform/main_thread_stack.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kvtest {
namespace {

// A frame of a known function while this thread waits in it.
[[gnu::noinline]] void wait_here(std::future<void>& done) {
  done.wait();
  asm volatile("");
}

TEST(MainThreadStack, AWaitingMainThreadIsWalkedFromWhereItWaits) {
  ASSERT_TRUE(plat::prepare_main_thread_stack_capture());
  std::promise<void> release;
  auto done = release.get_future();
  std::optional<std::vector<void*>> frames;
  std::thread capturer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    frames = plat::capture_main_thread_stack(std::chrono::seconds(2));
    release.set_value();
  });
  wait_here(done);
  capturer.join();
  ASSERT_TRUE(frames.has_value());
  ASSERT_GE(frames->size(), 3u);
  EXPECT_LE(frames->size(), plat::kMaxMainThreadFrames);
  // Somewhere below the wait lies this test's own function.
  bool found = false;
  for (void* ip : *frames) {
    auto here = reinterpret_cast<std::uintptr_t>(&wait_here);
    auto at = reinterpret_cast<std::uintptr_t>(ip);
    if (at > here && at < here + 256) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(MainThreadStack, TheMainThreadCannotAskForItself) {
  ASSERT_TRUE(plat::prepare_main_thread_stack_capture());
  EXPECT_FALSE(plat::capture_main_thread_stack(std::chrono::milliseconds(100)).has_value());
}

}  // namespace
}  // namespace kvtest
