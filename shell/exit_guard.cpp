/*
 * Implements the guard on top of glibc's on_exit. The registered callback loads the armed and
 * expected flags, builds the real environment on its stack and hands both to run_exit_guard, which
 * reaches the system only through that environment. Trace lines go to the stored path, crash
 * entries to "crash.log" in the data folder.
 */
#include "shell/exit_guard.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/login_session.hpp"
#include "platform/once_cell.hpp"
#include "platform/regular_file.hpp"
#include "platform/thread.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/crash/crash_log.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/log/clock.hpp"
#include "shell/relaunch.hpp"

namespace tolvik {

// Constant-initialised and trivially destroyed, so the flags can be read before other static
// objects exist and still inside exit handlers.
std::atomic<bool> exit_guard_armed{false};
std::atomic<bool> exit_expected{false};
std::atomic<bool> app_exiting{false};
std::atomic<bool> installer_launched{false};

namespace {

// Leaked: exit handlers run while static objects are being destroyed.
plat::OnceCell<std::filesystem::path>& trace_path() {
  static auto* cell = new plat::OnceCell<std::filesystem::path>;
  return *cell;
}

class SystemExitGuardEnv final : public ExitGuardEnv {
 public:
  void trace(std::string_view line) override { write_exit_trace(std::string(line) + "\n"); }
  bool shutting_down() override { return plat::system_shutting_down(); }
  bool crash_loop() override { return is_crash_loop(); }
  void relaunch() override { relaunch_hidden(); }
  std::uint64_t now() override { return now_unix_secs(); }
  std::string version() override { return crash_version(); }
  std::string thread_name() override {
    std::string name = plat::current_thread_name();
    return name.empty() || name == "<unnamed>" ? "unnamed" : name;
  }
  std::string stack() override { return capture_stack(); }
  void append_crash_log(std::string_view text) override { append_log_file(data_folder(), "crash.log", text); }
};

void exit_guard_callback(int status, void*) {
  // Crash-time code: nothing may escape into exit().
  try {
    SystemExitGuardEnv env;
    run_exit_guard(exit_guard_armed.load(), exit_expected.load(), status, env);
  } catch (...) {}
}

}  // namespace

void set_exit_trace_path(const std::filesystem::path& path) { trace_path().set(path); }

void write_exit_trace(std::string_view bytes) {
  auto path = trace_path().get();
  if (!path) return;
  // Opened anew for each write, so no descriptor is held between lines. O_NOFOLLOW refuses a
  // symbolic link as the last path component, and the mode 0600 applies only when the file is
  // created here.
  auto opened = plat::open_regular_file(*path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return;
  (void)plat::write_fully(opened.value().get(), bytes.data(), bytes.size());
}

void arm_exit_guard_handler() {
  static std::once_flag once;
  // on_exit, unlike atexit, passes the exit status to the handler; run_exit_guard needs it for the
  // log entry.
  std::call_once(once, [] { ::on_exit(exit_guard_callback, nullptr); });
}

std::string format_unexpected_exit_head(std::uint64_t now, const std::string& version, const std::string& code,
                                        const std::string& thread_name, bool crash_loop) {
  return fmt::format(
      "{} ({}) v{} unexpected exit (code {}) in thread '{}': the process ended without the app's own exit; a fatal "
      "error in the sharing library's runtime ends it like this (see stderr.log)\n{}\n",
      format_utc_time(now), now, version, code, thread_name,
      crash_loop ? "crash loop: not restarting" : "restarting hidden");
}

void run_exit_guard(bool armed, bool expected, int status, ExitGuardEnv& env) {
  // Traced before the checks, so the trace shows that the handler ran even when it then does
  // nothing.
  env.trace("process detach");
  if (!armed || expected || env.shutting_down()) {
    env.trace("not armed, expected or shutting down");
    return;
  }
  // Asked once and kept, so the decision to relaunch and the action line in the log agree.
  bool loop = env.crash_loop();
  env.trace("crash loop checked");
  // The relaunch comes before any logging: an exception from an append or from the stack capture
  // ends in the callback's catch, and by then the restart has already been tried.
  if (!loop) {
    env.relaunch();
    env.trace("relaunched");
  }
  // The code the process ends with, as its parent sees it.
  std::string code = std::to_string(static_cast<unsigned>(status) & 0xFFu);
  // Only the low eight bits of the status are reported: exit(-1) is logged as code 255, exit(256)
  // as code 0.
  env.append_crash_log(format_unexpected_exit_head(env.now(), env.version(), code, env.thread_name(), loop));
  env.trace("logged");
  // A second append, so the head is already handed over if capturing the stack fails.
  env.append_crash_log("stack:\n" + env.stack() + "---\n");
  env.trace("stack logged");
}

}  // namespace tolvik
