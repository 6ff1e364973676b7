// A panic ends the thread it happens on after the process's panic hook has seen it;
// on the main thread it ends the process with code 101.
#pragma once

#include <functional>
#include <source_location>
#include <string>

namespace plat {

struct PanicInfo {
  std::string message;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string thread_name;    // full name, not the kernel's 15-byte cut
  bool ends_process = false;  // on the main thread, or a panic inside a panic: the process ends after the hook
};

// Thrown by panic() so that lock guards on the way up can mark themselves poisoned.
// Only thread entry points (spawn_thread, the framework's callbacks) catch it.
struct PanicUnwind {
  std::string message;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook; the default hook prints nothing.
void set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Marks the calling thread as the process's main thread (a panic there ends the process).
void mark_main_thread();
bool is_main_thread();

// Runs fn; a panic inside it ends only fn. Returns false when fn panicked.
// On the main thread a panic ends the process instead (code 101).
bool run_guarded(const std::function<void()>& fn);

}  // namespace plat
