#include "shell/ui_worker.hpp"

#include "platform/work_queue.hpp"

namespace tolvik {

void post_ui_job(UiJob job) {
  // Started once, by whichever thread posts first, and never dropped. A job that panics has been
  // recorded by the panic hook; the worker goes on with the next one, so the window and the tray
  // stay usable.
  static auto* queue = new plat::WorkQueue("tolvik-ui");
  (void)queue->post(std::move(job));
}

}  // namespace tolvik
