// The exit guard: an exit handler, registered at the Ready run event, that notices every end of
// the process through exit() that the app did not decide on itself (the native library's
// runtime, or any other code calling exit). It appends an unexpected-exit entry to "crash.log"
// and relaunches the app hidden unless the system is shutting down or the app is in a crash
// loop. _exit, exit_group and fatal signals never reach it, as on the platform it stands for.
// Also the process-wide exit flags and the optional exit trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvik {

// Exit flags, only ever set to true. Writers use exchange/store, the guard plain loads.
extern std::atomic<bool> exit_guard_armed;    // set at Ready unless TOLVIK_TEST_NO_EXIT_GUARD exists
extern std::atomic<bool> exit_expected;       // the process ends on the app's own path
extern std::atomic<bool> app_exiting;         // the app is shutting down (the watchdog reads it)
extern std::atomic<bool> installer_launched;  // the updater is about to start the installer

// The exit trace: the Ready event stores the path once; each write appends the bytes with one
// write(2) and no buffering. Nothing happens while no path is stored; every failure is ignored.
void set_exit_trace_path(const std::filesystem::path& path);
void write_exit_trace(std::string_view bytes);

// Registers the exit handler once per process (the Ready run event calls it).
void arm_exit_guard_handler();

// What the guard needs of the system, so its steps can be tested with a fake.
class ExitGuardEnv {
 public:
  virtual ~ExitGuardEnv() = default;
  virtual void trace(std::string_view line) = 0;
  virtual bool shutting_down() = 0;
  virtual bool crash_loop() = 0;
  // Withdraws the restart registration and starts the hidden copy; failures ignored.
  virtual void relaunch() = 0;
  virtual std::uint64_t now() = 0;
  virtual std::string version() = 0;      // "?" when none was recorded
  virtual std::string thread_name() = 0;  // "unnamed" for a thread without a name
  virtual std::string stack() = 0;        // frame lines of the exiting thread
  virtual void append_crash_log(std::string_view text) = 0;
};

// The guard's steps for one end of the process with the given exit status.
void run_exit_guard(bool armed, bool expected, int status, ExitGuardEnv& env);

// The head of the unexpected-exit entry with its action line (the first of its two appends).
std::string format_unexpected_exit_head(std::uint64_t now, const std::string& version, const std::string& code,
                                        const std::string& thread_name, bool crash_loop);

}  // namespace tolvik
