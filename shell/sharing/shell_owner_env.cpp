#include "shell/sharing/shell_owner_env.hpp"

#include <unistd.h>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "sdk/consent.hpp"
#include "sdk/domain_switch.hpp"
#include "sdk/initialize.hpp"
#include "sdk/local_service.hpp"
#include "sdk/native_library.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/crash/watcher.hpp"
#include "shell/log/app_log.hpp"
#include "shell/sharing/consent_params.hpp"
#include "shell/sharing/device_id_report.hpp"
#include "shell/sharing/local_service_start.hpp"
#include "shell/sharing/owner_election.hpp"
#include "shell/sharing/sdk_readiness.hpp"
#include "shell/shell.hpp"
#include "shell/startup/process_cells.hpp"

namespace tolvik {

namespace {

constexpr auto kElectionWait = std::chrono::milliseconds(10'000);
constexpr int kPreviousOwnerWaitMs = 15'000;

class ShellOwnerEnv final : public OwnerLoopEnv {
 public:
  ShellOwnerEnv(fw::AppHandle& app, SharingStatus& status)
      : app_(app), status_(status), shell_(get_shell(app)), election_(owner_lock_path()) {}

  void log(const std::string& line) override { log_line(line); }
  std::string translate(const std::string& key, const TranslationParams& params) override {
    return params.empty() ? tolvik::translate(key) : translate_with(key, params);
  }

  Election try_become_owner() override {
    switch (election_.try_acquire(*status_.clock, kElectionWait)) {
      case OwnerElection::Outcome::Owner: return Election::Owner;
      case OwnerElection::Outcome::Busy: return Election::Busy;
      case OwnerElection::Outcome::Unavailable: break;
    }
    return Election::Unavailable;
  }
  void release_owner() override { election_.release(); }

  std::optional<OwnerInfo> read_live_owner() override { return tolvik::read_live_owner(); }
  void write_owner_info(const OwnerInfo& info) override { tolvik::write_owner_info(owner_file_path(), info); }
  void wait_for_pid_exit(std::uint32_t pid) override {
    (void)plat::wait_for_pid_exit(static_cast<pid_t>(pid), kPreviousOwnerWaitMs);
  }
  plat::Status<> start_watcher() override {
    const std::string exe = plat::current_executable();
    if (exe.empty()) return plat::fail(std::string("the executable's path is unknown"));
    plat::SpawnOptions options;
    options.detached = true;
    options.quiet = true;
    auto spawned = plat::spawn_process(
        {exe, std::string(kWatchOwnerArgument) + std::to_string(::getpid()), "--watch-dir=" + data_folder().string()},
        options);
    if (!spawned.ok()) return plat::fail(spawned.error);
    return plat::kOk;
  }
  std::uint32_t pid() override { return static_cast<std::uint32_t>(::getpid()); }
  std::string app_id() override { return shell_.app_id; }
  std::string app_name() override { return shell_.app_name; }
  std::string key_app_id() override {
    auto key = sdk_key_cell().get();
    return key ? key->app_id : "?";
  }

  std::variant<std::shared_ptr<sdk::SdkClient>, std::string> create_client() override {
    auto made = sdk::create_sdk(identity(), sdk_folder());
    if (!made.ok()) return made.error();
    return *made;
  }
  void retire_client(std::shared_ptr<sdk::SdkClient> client) override {
    // Shut down off this thread: it may wait for a request of the old client in flight.
    (void)plat::spawn_thread("tolvik-sdk-stop", [client] { sdk::sdk_shutdown(*client); });
  }
  plat::Status<> initialize(sdk::SdkClient& client) override {
    auto done = sdk::initialize(client, sdk::system_initialize_deps());
    // The library's bytes were read, checked and copied in buffers of a few megabytes each.
    plat::return_free_memory();
    if (done.ok()) return plat::kOk;
    return plat::fail(done.error());
  }
  plat::Result<std::string> native_device_id() override { return sdk::native_device_id(); }
  std::optional<std::string> native_version() override {
    const auto* lib = sdk::loaded_native_library();
    return lib ? lib->version() : std::nullopt;
  }
  bool dns_switch_on() override { return sdk::dns_switch_on(); }
  bool sdk_is_running(sdk::SdkClient& client) override { return sdk::sdk_is_running(client); }
  bool start_local_service(sdk::SdkClient& client, bool restart) override {
    LocalStartEnv env{[](const std::string& line) { log_line(line); }, owner_file_path(), pid(),
                      [this] { return status_.clock->unix_secs(); }, [] { (void)raise_sharing_sdk_started(); }};
    return tolvik::start_local_service(client, restart, env);
  }
  std::variant<nlohmann::json, std::string> status_request(sdk::SdkClient& client) override {
    auto port = sdk::local_port(client);
    if (!port.ok()) return port.error();
    std::lock_guard lock(client.request_lock);
    auto reply = sdk::local_request("GET", *port, "/status", {});
    if (!reply.ok()) return reply.error();
    return *reply;
  }

  void report_device_id(const std::string& device_id) override { tolvik::report_device_id(device_id); }
  bool consent_already_recorded(const std::string& device_id) override {
    return tolvik::consent_already_recorded(*shell_.settings, device_id);
  }
  plat::Status<> record_consent(sdk::SdkClient* client, const std::string& device_id) override {
    std::shared_ptr<sdk::SdkClient> own;
    if (!client) {
      auto made = sdk::create_sdk(identity(), sdk_folder());
      if (!made.ok()) return plat::fail(made.error());
      own = *made;
      client = own.get();
    }
    auto params = sdk_consent_params(*shell_.consent, *shell_.settings, shell_.app_id, shell_.app_name, version());
    auto posted = sdk::record_consent(*client, device_id, params.text, params.metadata, sdk::dns_switch_on);
    if (posted.ok()) return plat::kOk;
    return plat::fail(posted.error());
  }
  void store_consent_recorded(const std::string& device_id) override {
    tolvik::store_consent_recorded(*shell_.settings, device_id);
  }
  void raise_sdk_started() override { (void)raise_sharing_sdk_started(); }

 private:
  std::string version() { return app_context(app_).version; }
  sdk::SdkIdentity identity() { return {sdk_key(), shell_.app_name, version(), shell_.app_id}; }

  fw::AppHandle& app_;
  SharingStatus& status_;
  Shell& shell_;
  OwnerElection election_;
};

}  // namespace

std::unique_ptr<OwnerLoopEnv> make_shell_owner_env(fw::AppHandle& app, SharingStatus& status) {
  if (!try_get_shell(app)) return nullptr;
  return std::make_unique<ShellOwnerEnv>(app, status);
}

void shutdown_sdk_client(sdk::SdkClient& client) { sdk::sdk_shutdown(client); }

}  // namespace tolvik
