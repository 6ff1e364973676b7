// A queue of jobs run on worker threads of its own. With one worker (the default) it is a
// serial queue: jobs run one at a time, in posting order. Workers start on demand, up to the
// limit, and then stay; they keep what they need, so the queue may go before they do.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace plat {

class WorkQueue {
 public:
  using Job = std::function<void()>;

  explicit WorkQueue(std::string thread_name, std::size_t max_threads = 1);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Any thread; never waits for the job. Each job runs under run_guarded: a panic ends only
  // that job. Returns false when the queue has no worker and none could be started: then this
  // job and every later one are dropped unrun.
  bool post(Job job);

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace plat
