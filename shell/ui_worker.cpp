#include "shell/ui_worker.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/panic.hpp"
#include "platform/thread.hpp"

namespace tolvik {

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<UiJob> jobs;
  bool receiver_alive = true;
};

void worker_main(std::shared_ptr<Queue> queue) {
  for (;;) {
    UiJob job;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->jobs.empty(); });
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // A job that panics has been recorded by the panic hook; the worker goes on with the next
    // one, so the window and the tray stay usable.
    plat::run_guarded(job);
  }
}

std::shared_ptr<Queue> start_worker() {
  auto queue = std::make_shared<Queue>();
  auto started = plat::spawn_thread("tolvik-ui", [queue] { worker_main(queue); });
  if (!started.ok()) queue->receiver_alive = false;
  return queue;
}

}  // namespace

void post_ui_job(UiJob job) {
  // Started once, by whichever thread posts first; the queue is never dropped.
  static std::shared_ptr<Queue>* queue = new std::shared_ptr<Queue>(start_worker());
  auto& q = **queue;
  {
    std::lock_guard lock(q.mutex);
    if (!q.receiver_alive) return;
    q.jobs.push_back(std::move(job));
  }
  q.ready.notify_one();
}

}  // namespace tolvik
