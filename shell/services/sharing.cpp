/*
 * Starts and stops the sharing thread and wraps a few platform calls for the shell. Start and stop
 * both advance the generation and raise the wake signal; the new thread carries the number it was
 * started with, which tells it apart from earlier ones. Stop then shuts the client down, removes
 * the owner file and reports off.
 */
#include "shell/services/sharing.hpp"

#include <unistd.h>

#include <future>
#include <memory>

#include "platform/process.hpp"
#include "platform/restart_registration.hpp"
#include "platform/thread.hpp"
#include "shell/log/app_log.hpp"
#include "shell/sharing/owner_loop.hpp"
#include "shell/sharing/owner_record.hpp"
#include "shell/sharing/shell_owner_env.hpp"
#include "shell/sharing/system_events.hpp"

namespace tolvik {

namespace {
constexpr auto kShutdownWait = std::chrono::seconds(5);
}

void wait_for_pid_exit(std::uint32_t pid) { plat::wait_for_pid_exit(static_cast<pid_t>(pid), 15'000); }

void unregister_restart() { (void)plat::unregister_application_restart(); }

std::optional<std::string> built_in_sdk_key() { return sdk_key(); }

std::optional<std::chrono::seconds> take_hold_back(SharingStatus& status) {
  // The exchange runs inside the cell's access, so a second call gets none.
  return status.hold_back.with([](std::optional<std::chrono::seconds>& h) { return std::exchange(h, std::nullopt); });
}

void start_sharing(SharingStatus& status, fw::AppHandle& app) {
  if (!sdk_key()) {
    log_line("sdk: no API key built in, sharing disabled");
    return;
  }
  // Restarts come through here too; the exchange adds the listener only on the first.
  if (!status.listener_registered.exchange(true)) add_system_event_listener(sharing_retry_listener(app));
  const std::uint64_t generation = ++status.generation;
  status.wake.raise();
  set_sharing_state(status, sharing_state::kStarting, std::nullopt);
  (void)plat::spawn_thread("tolvik-sharing", [&status, &app, generation] {
    // status and app are held by reference and must outlive this thread. Without an environment it
    // ends at once.
    if (auto env = make_shell_owner_env(app, status)) sharing_owner_loop(status, *env, generation);
  });
}

void stop_sharing(SharingStatus& status) {
  // The generation moves on first, so the running loop starts nothing more while the client
  // shuts down.
  ++status.generation;
  status.wake.raise();
  status.client.with([&](std::shared_ptr<sdk::SdkClient>& slot) {
    // Emptying the slot makes a repeated stop skip the shutdown.
    auto client = std::exchange(slot, nullptr);
    if (!client) return;
    // The thread shares ownership of promise and client, so both stay valid if the wait times out
    // first.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto started = plat::spawn_thread("tolvik-sdk-stop", [client, done] {
      shutdown_sdk_client(*client);
      done->set_value();
    });
    // If no thread started, nothing would fulfil the promise and the wait would last the full 5 s.
    if (started.ok()) (void)finished.wait_for(kShutdownWait);
  });
  const auto path = owner_file_path();
  // A record with another pid belongs to another process and stays.
  if (auto record = read_owner_info(path); record && record->pid == static_cast<std::uint32_t>(::getpid())) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  set_sharing_state(status, sharing_state::kOff, std::nullopt);
}

}  // namespace tolvik
