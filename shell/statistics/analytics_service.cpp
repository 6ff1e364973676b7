/*
 * Builds the process's one analytics client from the build settings and the stored files, and
 * gives the rest of the shell free functions to reach it. Initialisation gathers the inputs, has
 * the ids, queue and state loaded, publishes the client in an atomic slot and then starts the
 * sender thread if asked. While the slot is empty, the free functions do nothing or return none,
 * so events tracked before initialisation are dropped.
 */
#include "shell/statistics/analytics_service.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "config/build_settings.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "shell/log/clock.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/statistics/analytics_sender.hpp"
#include "shell/statistics/uuid_text.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

namespace fs = std::filesystem;

namespace {

// Serialises initialisation only; readers load the atomic pointer without it, which works because
// a stored client is neither replaced nor destroyed.
std::mutex g_slot_mutex;
std::atomic<AnalyticsClient*> g_client{nullptr};

}  // namespace

namespace statistics {

std::optional<std::string> resolve_ingest_origin(std::string_view setting) {
  std::string_view text = plat::trim_white_space(setting);
  std::string scheme = "https://";
  if (text.rfind("http://", 0) == 0) {
    scheme = "http://";
    text.remove_prefix(7);
  } else if (text.rfind("https://", 0) == 0) {
    text.remove_prefix(8);
  } else if (text.find("://") != std::string_view::npos) {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // A "?" or "#" would make the appended path part of a query or fragment, and an "@" would put
  // user details where the host is read below.
  if (text.find_first_of("?#@") != std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, text.find('/'));
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:8080" gives
    // "::1".
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  // Plain HTTP would carry the key and the events unencrypted, so it is accepted only when they
  // stay on this machine.
  if (scheme == "http://" && !plat::is_loopback_host(host)) return std::nullopt;
  return scheme + std::string(text);
}

std::optional<std::string> valid_id_text(std::string_view file_text) {
  std::string text = plat::utf8_lossy(strip_bom(file_text), plat::InvalidUtf8::MaximalPart);
  std::string trimmed(plat::trim_white_space(text));
  if (!is_uuid_text(trimmed)) return std::nullopt;
  return trimmed;
}

// The second value tells whether the id was made just now. A file that can't be loaded or holds no
// valid id is treated like a missing one and written anew.
std::pair<std::string, bool> load_or_create_id(const fs::path& path, bool create_folder) {
  auto file = read_file_bytes(path, 4096);
  if (file.status == ReadStatus::Loaded) {
    if (auto id = valid_id_text(file.bytes)) return {*id, false};
  }
  std::string id = new_uuid_v4();
  std::error_code ec;
  // An error here is ignored; the write below then fails as well, and the id is still returned.
  if (create_folder) fs::create_directories(path.parent_path(), ec);
  // Made on the way to the first window: in place (and found by the maker's other apps) at
  // once, flushed off this thread.
  (void)write_file_atomic(path, id, Durability::Soon);
  // The id is returned even if it could not be stored, so this run has one; the next start would
  // then make another.
  return {id, true};
}

fs::path shared_folder() {
  if (auto shared = plat::maker_shared_dir()) return *shared;
  // Never the shared temporary folder: ids another user planted there would be taken as ours.
  return plat::private_dir().value_or(plat::nowhere_dir()) / "Tolvik";
}

std::optional<BuiltClient> build_analytics_client(const ClientInputs& in) {
  std::string key(plat::trim_white_space(in.project_key));
  // Both refusals come before any file is read or written, so an unusable key or host leaves no
  // ids behind.
  if (key.empty()) return std::nullopt;
  auto host = resolve_ingest_origin(in.ingest_setting);
  if (!host) return std::nullopt;

  AnalyticsStart start;
  std::tie(start.install_id, start.new_install) = load_or_create_id(in.data_folder / "install-id", false);
  std::tie(start.machine_id, start.new_machine) = load_or_create_id(in.shared_folder / "machine-id", true);

  EventQueue queue;
  auto queue_file = read_file_bytes(in.data_folder / "analytics-queue.json");
  // Events left unsent by an earlier run are taken up again; without a loadable file the queue
  // starts empty.
  if (queue_file.status == ReadStatus::Loaded) queue = queue_from_text(queue_file.bytes);

  std::uint64_t now_secs = in.clock.unix_ms() < 0 ? 0 : static_cast<std::uint64_t>(in.clock.unix_ms() / 1000);
  AnalyticsState state;
  if (auto stored = read_analytics_state(in.data_folder / "analytics-state.json")) {
    state = *stored;
    // A new install id makes this a new install even if an old state file is still there, and 0
    // stands for a time not yet recorded.
    if (start.new_install || state.installed_at == 0) state.installed_at = now_secs;
  } else {
    state.installed_at = now_secs;
  }
  // Compared before the next line overwrites the stored version: "1.2" on file and "1.3" running
  // gives updated_from "1.2". Any difference counts, a step back to an older version too.
  if (!state.app_version.empty() && state.app_version != in.app_version) start.updated_from = state.app_version;
  state.app_version = in.app_version;

  InstallFacts install{in.app_id, in.app_version, start.machine_id, in.launched_from_autostart};
  AnalyticsClient::Setup setup;
  setup.host = *host;
  setup.api_key = key;
  setup.install_id = start.install_id;
  setup.data_folder = in.data_folder;
  setup.queue = std::move(queue);
  // This reads the state, so it has to come before the state is moved into the setup on the next
  // line.
  setup.common_properties = build_common_properties(in.system, install, state);
  setup.state = std::move(state);
  setup.clock = in.clock;
  return BuiltClient{std::make_unique<AnalyticsClient>(std::move(setup)), std::move(start)};
}

}  // namespace statistics

std::optional<AnalyticsStart> init_analytics(const fs::path& data_folder, const std::string& app_version,
                                             const std::string& app_id, bool launched_from_autostart,
                                             bool start_sender) {
  const auto& settings = config::build_settings();
  if (plat::trim_white_space(settings.analytics_key).empty()) return std::nullopt;
  std::lock_guard lock(g_slot_mutex);
  // A second call ends here with none and leaves the running client and its files alone.
  if (g_client.load() != nullptr) return std::nullopt;
  statistics::ClientInputs inputs;
  inputs.project_key = settings.analytics_key;
  inputs.ingest_setting = settings.analytics_ingest_host;
  inputs.data_folder = data_folder;
  inputs.shared_folder = statistics::shared_folder();
  inputs.app_version = app_version;
  inputs.app_id = app_id;
  inputs.launched_from_autostart = launched_from_autostart;
  inputs.system = statistics::read_system_facts();
  auto built = statistics::build_analytics_client(inputs);
  if (!built) return std::nullopt;
  // Never torn down: threads that outlive every caller keep using it until the process ends.
  AnalyticsClient* client = built->client.release();
  g_client.store(client);
  // Puts the current app version on file right away, so the next start doesn't report the same
  // update again.
  client->save_state();
  if (start_sender) {
    (void)plat::spawn_thread("tolvik-analytics", [client] { statistics::analytics_sender_loop(*client); });
  }
  return std::move(built->start);
}

AnalyticsClient* analytics_client() { return g_client.load(); }

void track_event(const std::string& name, const nlohmann::ordered_json& properties) {
  // The conversion gives up the caller's key order, as nlohmann::json sorts its keys.
  if (AnalyticsClient* c = analytics_client()) c->track(name, nlohmann::json(properties));
}

void set_common_property(const std::string& name, const nlohmann::ordered_json& value) {
  if (AnalyticsClient* c = analytics_client()) c->set_common_property(name, nlohmann::json(value));
}

void save_analytics_state() {
  if (AnalyticsClient* c = analytics_client()) c->save_state();
}

std::optional<AnalyticsState> analytics_state_snapshot() {
  if (AnalyticsClient* c = analytics_client()) return c->state_snapshot();
  return std::nullopt;
}

void update_analytics_state(const std::function<void(AnalyticsState&)>& change) {
  // Changes memory only; save_analytics_state() or the exit flush puts it on disk.
  if (AnalyticsClient* c = analytics_client()) c->update_state(change);
}

void mark_consent_shown(const std::string& event_name) {
  if (AnalyticsClient* c = analytics_client()) c->mark_instant(event_name);
}

std::optional<std::uint64_t> seconds_since_consent_shown() {
  // Looks for this exact name, so there is a value only after mark_consent_shown() was called with
  // "consent_shown".
  if (AnalyticsClient* c = analytics_client()) return c->seconds_since("consent_shown");
  return std::nullopt;
}

void wake_analytics_sender() {
  if (AnalyticsClient* c = analytics_client()) c->wake();
}

void flush_analytics_on_exit(std::chrono::milliseconds budget) {
  // The client lives until the process ends, as the flush requires for a send it leaves running.
  if (AnalyticsClient* c = analytics_client()) statistics::flush_client_on_exit(*c, budget);
}

}  // namespace tolvik
