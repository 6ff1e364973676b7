// The telemetry operations the shell relies on, apart from usage statistics (shell/statistics/).
// The install confirmation and the watchdog arrive with the rest of the telemetry subsystem.
#include "shell/services/telemetry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/once_cell.hpp"
#include "platform/process.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/sharing.hpp"
#include "shell/storage/file_ops.hpp"
#include "shell/watcher.hpp"

namespace tolvik {

std::atomic<bool> consent_wake_sent{false};
std::atomic<bool> install_confirmation_running{false};
std::atomic<bool> exit_guard_armed{false};
std::atomic<bool> exit_expected{false};
std::atomic<bool> app_exiting{false};
std::atomic<bool> installer_launched{false};
std::atomic<std::uint64_t> watchdog_heartbeat{0};

namespace {
std::atomic<bool> g_confirmation_wake{false};
plat::OnceCell<std::filesystem::path> g_exit_trace_path;
}  // namespace

void wake_install_confirmation() { g_confirmation_wake.store(true); }

void install_confirmation_worker(fw::AppHandle&, std::filesystem::path, std::string, std::string) {
  // The confirmation client arrives with telemetry; the worker ends at once and says so.
  install_confirmation_running.store(false);
}

void relaunch_hidden() {
  if (plat::current_executable().empty()) return;
  unregister_restart();
  (void)start_hidden_copy(static_cast<std::uint32_t>(::getpid()));
}

std::uint64_t now_unix_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

void set_exit_trace_path(const std::filesystem::path& path) { g_exit_trace_path.set(path); }

void write_exit_trace(std::string_view bytes) {
  auto path = g_exit_trace_path.get();
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

void watchdog_loop(fw::AppHandle&, std::optional<std::uint64_t>) {
  // The hang detection arrives with telemetry; nothing watches the main thread until then.
}

void fire_test_trigger(const std::string& value, std::uint64_t delay_secs) {
  std::this_thread::sleep_for(std::chrono::seconds(delay_secs));
  if (value == "exit") {
    write_exit_record(2);
    std::_Exit(2);
  }
  if (value == "crash") {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::_Exit(139);
  }
  if (value == "gofatal") {
    std::fprintf(stderr, "TOLVIK_TEST_PANIC=gofatal: %s\n",
                 "corravine.dll is not loaded in this process (not the sharing owner)");
    std::fflush(stderr);
    return;
  }
  plat::panic(fmt::format("TOLVIK_TEST_PANIC={}: test panic", value));
}

}  // namespace tolvik
