// Until the sharing subsystem lands, these operations keep the status honest: nothing claims
// to share, and the crash hold-back is honoured and reported.
#include "shell/services/sharing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/restart_registration.hpp"
#include "platform/strict_json.hpp"
#include "platform/thread.hpp"
#include "shell/i18n/translations.hpp"
#include "shell/log/app_log.hpp"
#include "shell/startup.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

nlohmann::ordered_json to_json(const SdkInfo& info) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  return {{"integrated", info.integrated}, {"state", info.state},     {"detail", opt(info.detail)},
          {"owner", opt(info.owner)},      {"deviceId", opt(info.device_id)},
          {"nativeVersion", opt(info.native_version)}, {"running", info.running}};
}

void wait_for_pid_exit(std::uint32_t pid) { plat::wait_for_pid_exit(static_cast<pid_t>(pid), 15'000); }

void unregister_restart() { (void)plat::unregister_application_restart(); }

void start_system_event_threads() {
  // The resume, unlock and network-change listeners come with the sharing subsystem; until
  // then there is nobody to report the events to.
}

namespace {

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

void set_state(SharingStatus& status, const char* state, std::optional<std::string> detail = std::nullopt) {
  status.fields.with([&](SharingStatus::Fields& f) {
    f.state = state;
    f.detail = std::move(detail);
  });
}

// Changes the state only while the owner thread's generation is current, so a thread that a
// stop has overtaken never writes over the stop's "off".
void set_state_for(SharingStatus& status, std::uint64_t generation, const char* state,
                   std::optional<std::string> detail = std::nullopt) {
  status.fields.with([&](SharingStatus::Fields& f) {
    if (status.generation.load() != generation) return;
    f.state = state;
    f.detail = std::move(detail);
  });
}

// Wakes owner threads that wait out a hold-back when the generation moves on.
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;

void owner_thread(SharingStatus& status, std::uint64_t generation) {
  if (auto hold = take_hold_back(status)) {
    log_line(fmt::format("sdk: held back for {} min after repeated crashes", hold->count() / 60));
    set_state_for(status, generation, sharing_state::kWaiting, translate("shell.sdk.pausedAfterRestart"));
    std::unique_lock lock(g_wait_mutex);
    g_wait_cv.wait_for(lock, *hold, [&] { return status.generation.load() != generation; });
  }
  // No sharing component in this build: nothing runs, and the status says so.
  set_state_for(status, generation, sharing_state::kOff);
}

// The owner record is read by the maker's other apps: once this process stops sharing it must
// no longer claim to be the owner. A record of another process stays.
void delete_owner_record_of_this_process() {
  auto shared = plat::maker_shared_dir();
  if (!shared) return;
  auto path = *shared / "sharing-owner.json";
  auto file = read_file_bytes(path, 64 * 1024);
  if (file.status != ReadStatus::Loaded) return;
  auto record = plat::parse_json_strict(strip_bom(file.bytes));
  if (!record || !record->is_object()) return;
  auto pid = record->find("pid");
  if (pid == record->end() || !pid->is_number_unsigned() ||
      pid->get<std::uint64_t>() != static_cast<std::uint64_t>(::getpid()))
    return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::optional<std::string> built_in_sdk_key() {
  auto key = sdk_key_cell().get();
  if (!key || is_blank(key->api_key)) return std::nullopt;
  return key->api_key;
}

void start_sharing(SharingStatus& status, fw::AppHandle&) {
  if (!built_in_sdk_key()) {
    log_line("sdk: no API key built in, sharing disabled");
    return;
  }
  status.listener_registered.store(true);
  std::uint64_t generation = ++status.generation;
  g_wait_cv.notify_all();
  set_state(status, sharing_state::kStarting);
  auto started = plat::spawn_thread("tolvik-sharing", [&status, generation] { owner_thread(status, generation); });
  if (!started.ok()) set_state(status, sharing_state::kOff);
}

void stop_sharing(SharingStatus& status) {
  auto client = status.client.with([](std::shared_ptr<SdkClient>& c) { return std::exchange(c, nullptr); });
  (void)client;  // no client runs until the sharing subsystem creates one
  ++status.generation;
  g_wait_cv.notify_all();
  delete_owner_record_of_this_process();
  set_state(status, sharing_state::kOff);
}

SdkInfo sdk_info(SharingStatus& status) {
  SdkInfo info;
  status.fields.with([&](SharingStatus::Fields& f) { static_cast<SharingFields&>(info) = f; });
  if (info.state.empty()) info.state = sharing_state::kOff;
  info.integrated = built_in_sdk_key().has_value();
  return info;
}

std::optional<std::chrono::seconds> take_hold_back(SharingStatus& status) {
  return status.hold_back.with([](std::optional<std::chrono::seconds>& h) { return std::exchange(h, std::nullopt); });
}

}  // namespace tolvik
