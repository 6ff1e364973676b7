// Carrying work to the GTK main loop. Window operations may come from any thread; on the main
// thread they run at once, elsewhere they are queued to the loop and waited for. Once the loop
// has ended, waits give up and answer the fallback.
#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace fw::gtk {

void remember_main_thread();
bool on_main_thread();
// Called when the loop has ended: every waiting and later call answers its fallback.
void main_loop_finished();
bool main_loop_is_finished();

// Queues fn to the main loop (also from the main thread) and returns at once.
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and waits for it; false when it could not run.
bool run_on_main_and_wait(const std::function<void()>& fn);

template <typename T>
T call_on_main(const std::function<T()>& fn, T fallback) {
  std::optional<T> result;
  if (!run_on_main_and_wait([&] { result = fn(); }) || !result) return fallback;
  return std::move(*result);
}

}  // namespace fw::gtk
