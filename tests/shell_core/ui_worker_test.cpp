#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "platform/thread.hpp"
#include "shell/ui_worker.hpp"

using namespace tolvik;

namespace {

// One test: the worker is process-wide and starts only once.
TEST(UiWorker, OneWorkerRunsJobsInPostingOrderAndSurvivesAPanickingJob) {
  std::mutex m;
  std::vector<int> order;
  std::set<std::string> thread_names;
  std::promise<void> release_blocker;
  auto blocker = release_blocker.get_future().share();

  // First posts race from several threads before the worker exists.
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      post_ui_job([&] {
        std::lock_guard lock(m);
        thread_names.insert(plat::current_thread_name());
      });
    });
  }
  for (auto& p : posters) p.join();

  // A blocked job delays the later ones, which then run in order.
  post_ui_job([blocker] { blocker.wait(); });
  for (int i = 0; i < 50; ++i) {
    post_ui_job([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    });
    if (i == 10) post_ui_job([] { plat::panic("job failed"); });
  }
  std::promise<void> done;
  post_ui_job([&] { done.set_value(); });
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty());
  }
  release_blocker.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::lock_guard lock(m);
  EXPECT_EQ(thread_names, std::set<std::string>{"tolvik-ui"});
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
