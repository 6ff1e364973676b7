#include "framework/runtime.hpp"

#include "platform/panic.hpp"
#include "platform/work_queue.hpp"

namespace fw {
namespace {

// Workers start on demand, up to a limit, and then stay; a panicking task ends only itself.
// Pools live for the whole process (workers may still run while statics are destroyed).
plat::WorkQueue& task_pool() {
  static auto* pool = new plat::WorkQueue("fw-task", 16);
  return *pool;
}

plat::WorkQueue& blocking_pool() {
  static auto* pool = new plat::WorkQueue("fw-blocking", 64);
  return *pool;
}

void post(plat::WorkQueue& pool, std::function<void()> task) {
  bool queued = pool.post([task = std::move(task)] {
    try {
      task();
    } catch (const plat::PanicUnwind&) {
      throw;
    } catch (...) {
      // A task's exception has nowhere to go; dropping it keeps the worker alive.
    }
  });
  if (!queued) plat::panic("failed to spawn thread");
}

}  // namespace

void spawn_task(std::function<void()> task) { post(task_pool(), std::move(task)); }

void spawn_blocking(std::function<void()> task) { post(blocking_pool(), std::move(task)); }

}  // namespace fw
