/*
 * Decides at start-up whether automatic restarts may go on. A restarted launch adds its time to
 * the restart file; too many recent ones withdraw the restart registration and hold sharing back,
 * and any other launch registers again. The registry, clock value and log function are passed in,
 * so the rule itself depends on no global state.
 */
#include "shell/crash/crash_loop.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/restart_registration.hpp"
#include "shell/crash/crash_records.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

namespace {

class SystemRestartRegistry final : public RestartRegistry {
 public:
  std::optional<std::string> register_restart(const std::string& command_line, std::uint32_t flags) override {
    return plat::register_application_restart(command_line, flags);
  }
  void unregister_restart() override { (void)plat::unregister_application_restart(); }
};

}  // namespace

RestartRegistry& system_restart_registry() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static auto* registry = new SystemRestartRegistry;
  return *registry;
}

bool run_crash_loop_guard(const std::filesystem::path& restarts_file, bool restarted, std::uint64_t now,
                          SharingStatus& sharing, RestartRegistry& registry,
                          const std::function<void(std::string_view)>& log) {
  if (restarted) {
    std::vector<std::uint64_t> list;
    auto file = read_file_bytes(restarts_file);
    // A missing or unreadable file counts as no restarts. Parsing also drops expired times, so the
    // write below prunes the file.
    if (file.status == ReadStatus::Loaded) list = parse_restarts(file.bytes, now);
    list.push_back(now);
    // In place at once, flushed off the way to the window, ahead of the restart record.
    (void)write_file_atomic(restarts_file, pretty_json(nlohmann::json(list)), Durability::Soon);
    // This start is already in the list: recorded times 500 and 100 seconds ago plus now make 3
    // and trip the guard.
    if (list.size() >= 3) {
      log("crash loop: restarted 3 times in 10 min; not restarting again, sharing held back for 1 h");
      registry.unregister_restart();
      sharing.hold_back.set(std::chrono::seconds(kCrashHoldBackSecs));
      // Returns before the registration below, which would otherwise undo the withdrawal.
      return true;
    }
  }
  // A failed registration is only logged; the app still starts, without that registration.
  if (auto error = registry.register_restart(kRestartCommandLine, plat::kRestartNoReboot)) {
    log(fmt::format("restart registration failed: {}", *error));
  }
  return false;
}

}  // namespace tolvik
