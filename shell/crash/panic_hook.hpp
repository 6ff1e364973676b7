// The process's panic hook: records the panic in "crash.log" and, when the panic ends the
// process, relaunches the app hidden, unless it is caught in a crash loop. A panic that ends only
// its thread starts nothing: the copy would only wait for this process and then give way to it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/panic.hpp"

namespace tolvik {

void panic_hook(const plat::PanicInfo& info);

// The entry text for a panic (the pieces come from the hook; tests build it directly).
struct PanicEntry {
  std::uint64_t now = 0;
  std::string version;      // "?" before set-up
  std::string thread_name;  // "main", the thread's name, or "unnamed"
  std::string location;     // "file:line", empty without one
  std::string message;      // "(no message)" without one
  bool crash_loop = false;
  bool process_goes_on = false;  // the panic ends only its thread
  std::string frames;            // capture_stack lines
  std::string backtrace;
};
std::string format_panic_entry(const PanicEntry& entry);

}  // namespace tolvik
