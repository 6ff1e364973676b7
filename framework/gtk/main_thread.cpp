/*
 * Hands jobs to the main loop as GLib sources and lets other threads wait for one. g_mutex guards
 * both g_finished and a call's done flag, and g_cv signals a change of either, so a waiter leaves
 * when its job is done or the loop has ended. remember_main_thread must run before on_main_thread
 * is relied on.
 */
#include "framework/gtk/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/panic.hpp"

namespace fw::gtk {
namespace {

std::thread::id g_main_thread;
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_finished = false;

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  // A panic here ends the process (it is the main thread); other exceptions end only the job.
  plat::run_guarded([&] {
    try {
      (*fn)();
    } catch (const plat::PanicUnwind&) {
      throw;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-loop job failed: %s\n", e.what());
    }
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

void remember_main_thread() {
  g_main_thread = std::this_thread::get_id();
  std::lock_guard lock(g_mutex);
  g_finished = false;
}
bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void main_loop_finished() {
  {
    std::lock_guard lock(g_mutex);
    g_finished = true;
  }
  g_cv.notify_all();
}

bool main_loop_is_finished() {
  std::lock_guard lock(g_mutex);
  return g_finished;
}

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

bool run_on_main_and_wait(const std::function<void()>& fn) {
  // Waiting here would block the very loop that has to run the job.
  if (on_main_thread()) {
    fn();
    return true;
  }
  if (main_loop_is_finished()) return false;
  struct Call {
    bool done = false;
  };
  auto call = std::make_shared<Call>();
  // fn is borrowed from the waiter, while call is shared because the job may run after the waiter
  // has left.
  post_to_main([call, &fn] {
    {
      std::lock_guard lock(g_mutex);
      // The waiter may have given up at the loop's end; then fn's captures are gone.
      if (g_finished) return;
    }
    // Runs unlocked, so fn can use these functions itself.
    fn();
    {
      std::lock_guard lock(g_mutex);
      call->done = true;
    }
    g_cv.notify_all();
  });
  std::unique_lock lock(g_mutex);
  g_cv.wait(lock, [&] { return call->done || g_finished; });
  return call->done;
}

}  // namespace fw::gtk
