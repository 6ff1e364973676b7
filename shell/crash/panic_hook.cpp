#include "shell/crash/panic_hook.hpp"

#include <fmt/format.h>

#include "shell/crash/crash_context.hpp"
#include "shell/crash/crash_log.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"

namespace tolvik {

std::string format_panic_entry(const PanicEntry& e) {
  return fmt::format("{} ({}) v{} panic in thread '{}' at {}: {}\n{}\nstack:\n{}backtrace:\n{}\n---\n",
                     format_utc_time(e.now), e.now, e.version, e.thread_name, e.location, e.message,
                     e.crash_loop        ? "crash loop: not restarting"
                     : e.process_goes_on ? "the process goes on: not restarting"
                                         : "restarting hidden",
                     e.frames, e.backtrace);
}

void panic_hook(const plat::PanicInfo& info) {
  // Crash-time code: every step is best effort, and nothing here may panic again.
  try {
    PanicEntry entry;
    entry.now = now_unix_secs();
    entry.version = crash_version();
    entry.thread_name = info.thread_name;
    if (entry.thread_name.empty() || entry.thread_name == "<unnamed>") entry.thread_name = "unnamed";
    if (!info.file.empty()) entry.location = fmt::format("{}:{}", info.file, info.line);
    entry.message = info.message.empty() ? "(no message)" : info.message;
    entry.backtrace = capture_backtrace();
    entry.frames = capture_stack();
    entry.crash_loop = is_crash_loop();
    entry.process_goes_on = !info.ends_process;
    append_log_file(data_folder(), "crash.log", format_panic_entry(entry));
    if (entry.crash_loop) {
      unregister_restart();
    } else if (info.ends_process) {
      relaunch_hidden();
    }
    // A panic here ends the process with 101, as on the platform it stands for: the hook has
    // already logged and relaunched, so the watcher must not take it for a fatal end and
    // relaunch a second time.
    if (plat::is_main_thread()) write_exit_record(kPanicExitCode);
  } catch (...) {}
}

}  // namespace tolvik
