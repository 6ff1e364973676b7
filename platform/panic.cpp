/*
 * Reports a panic to the hook, then either ends the process or throws PanicUnwind for run_guarded
 * to catch. The per-thread count t_panicking links the two: panic() raises it and run_guarded
 * clears it, so a second panic before that skips the hook and exits.
 */
#include "platform/panic.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"

namespace plat {
namespace {
std::mutex g_hook_mutex;
PanicHook g_hook;
std::thread::id g_main_thread;
thread_local int t_panicking = 0;
}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }
bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void panic(std::string message, std::source_location where) {
  if (t_panicking++ == 0) {
    PanicInfo info{message,
                   where.file_name(),
                   static_cast<unsigned>(where.line()),
                   static_cast<unsigned>(where.column()),
                   current_thread_name(),
                   is_main_thread()};
    // The hook runs on a copy, outside the lock, so it may itself call set_panic_hook without
    // deadlock.
    PanicHook hook;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_hook;
    }
    if (hook) hook(info);
  }
  if (is_main_thread() || t_panicking > 1) std::_Exit(101);
  throw PanicUnwind{std::move(message)};
}

bool run_guarded(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const PanicUnwind&) {
    // Lets the next panic on this thread reach the hook again.
    t_panicking = 0;
    if (is_main_thread()) std::_Exit(101);
    return false;
  }
}

}  // namespace plat
