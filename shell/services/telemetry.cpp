// The telemetry operations the shell relies on. The statistics client, its sender, the install
// confirmation and the watchdog arrive with the telemetry subsystem; until then no client
// exists, so every statistics operation does nothing, as it does with statistics off.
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

AnalyticsClient* analytics_client() { return nullptr; }

void track_event(const std::string&, const nlohmann::ordered_json&) {
  if (analytics_client() == nullptr) return;
}

void save_analytics_state() {
  if (analytics_client() == nullptr) return;
}

void set_common_property(const std::string& name, const nlohmann::ordered_json& value) {
  auto* client = analytics_client();
  if (client == nullptr) return;
  client->common_properties.with([&](nlohmann::ordered_json& props) { props[name] = value; });
}

void mark_consent_shown(const std::string& event_name) {
  auto* client = analytics_client();
  if (client == nullptr) return;
  client->shown_instants.with([&](auto& shown) { shown[event_name] = std::chrono::steady_clock::now(); });
}

std::optional<std::uint64_t> seconds_since_consent_shown() {
  auto* client = analytics_client();
  if (client == nullptr) return std::nullopt;
  return client->shown_instants.with([](auto& shown) -> std::optional<std::uint64_t> {
    auto it = shown.find("consent_shown");
    if (it == shown.end()) return std::nullopt;
    auto elapsed = std::chrono::steady_clock::now() - it->second;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  });
}

void wake_analytics_sender() {}

void flush_analytics_on_exit(std::chrono::milliseconds) {
  if (analytics_client() == nullptr) return;
}

void report_startup(fw::AppHandle&, const std::string&, bool, bool) {
  // Without statistics a marker left by the previous run tells nobody anything; it is replaced.
  (void)write_file_atomic(data_folder() / "running.marker", std::to_string(::getpid()));
}

void run_uninstall_report(bool, bool, const std::string&, const std::string&, const std::string&) {
  // No statistics are sent and no goodbye page is known in this build; the mode still ends
  // the way its caller expects.
  write_exit_record(0);
  std::fflush(nullptr);
  std::_Exit(0);
}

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
