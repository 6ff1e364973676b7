/*
 * Runs posted jobs on threads started when needed. post queues a job in the shared State, then
 * wakes a worker or starts another; work takes jobs from the front in an endless loop. Each worker
 * holds its own shared_ptr, so State outlives the queue object. The mutex guards every State field
 * that changes.
 */
#include "platform/work_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/panic.hpp"
#include "platform/thread.hpp"

namespace plat {

struct WorkQueue::State {
  State(std::string name, std::size_t max) : thread_name(std::move(name)), max_threads(max == 0 ? 1 : max) {}
  const std::string thread_name;
  const std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool spawn_failed = false;
};

WorkQueue::WorkQueue(std::string thread_name, std::size_t max_threads)
    : state_(std::make_shared<State>(std::move(thread_name), max_threads)) {}

WorkQueue::~WorkQueue() = default;

bool WorkQueue::post(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->spawn_failed) return false;
  state_->jobs.push_back(std::move(job));
  // idle still includes workers notified but not yet awake, hence the comparison with all queued
  // jobs: one idle worker and two jobs call for another thread.
  if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
    state_->cv.notify_one();
    return true;
  }
  // Counted before unlocking, so concurrent posts cannot exceed the limit.
  ++state_->threads;
  lock.unlock();
  auto state = state_;
  auto started = spawn_thread(state_->thread_name, [state] { work(state); });
  lock.lock();
  if (!started.ok()) {
    --state_->threads;
    if (state_->threads == 0) {
      // Nobody would ever run them.
      state_->spawn_failed = true;
      state_->jobs.clear();
      return false;
    }
  }
  state_->cv.notify_one();
  return true;
}

void WorkQueue::work(const std::shared_ptr<State>& state) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mutex);
      ++state->idle;
      state->cv.wait(lock, [&] { return !state->jobs.empty(); });
      --state->idle;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    run_guarded(job);
  }
}

}  // namespace plat
