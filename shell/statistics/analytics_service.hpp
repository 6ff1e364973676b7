// The process-wide usage-statistics client and how it is set up from the build's settings.
// The operations the rest of the shell calls (track_event, set_common_property, the exit
// flush, ...) are declared in shell/services/telemetry.hpp and defined beside these.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/statistics/analytics_client.hpp"
#include "shell/statistics/common_properties.hpp"

namespace tolvik {

// What init_analytics reports when it set the client up.
struct AnalyticsStart {
  std::string install_id;
  std::string machine_id;
  std::optional<std::string> updated_from;  // the previous start's version when it differs
  bool new_install = false;
  bool new_machine = false;
};

// Sets the process-wide client up from the build's project key and ingest origin, reading and
// creating "install-id", the shared "machine-id", the queue and the state; saves the state and
// (start_sender) starts tolvik-analytics. None when statistics are off (blank key) or a client
// already exists; then nothing is read or written.
std::optional<AnalyticsStart> init_analytics(const std::filesystem::path& data_folder, const std::string& app_version,
                                             const std::string& app_id, bool launched_from_autostart,
                                             bool start_sender);

namespace statistics {

// The ingest origin of a build setting: a bare host means https; "https://" origins are taken
// as they are and "http://" only for a loopback host. Trailing "/" removed. None otherwise.
std::optional<std::string> resolve_ingest_origin(std::string_view setting);

// An id file's text: the trimmed text when it is a UUID in an accepted form.
std::optional<std::string> valid_id_text(std::string_view file_text);
// Reads the id at path, else makes one and writes it (creating the folder when asked); the
// second value tells a new id was made. Write failures are ignored.
std::pair<std::string, bool> load_or_create_id(const std::filesystem::path& path, bool create_folder);
// The maker's shared folder (not created here).
std::filesystem::path shared_folder();

struct ClientInputs {
  std::string_view project_key;
  std::string_view ingest_setting;
  std::filesystem::path data_folder;
  std::filesystem::path shared_folder;
  std::string app_version;
  std::string app_id;
  bool launched_from_autostart = false;
  SystemFacts system;
  AnalyticsClient::Clock clock = AnalyticsClient::Clock::system();
};

struct BuiltClient {
  std::unique_ptr<AnalyticsClient> client;
  AnalyticsStart start;
};

// Everything init_analytics does up to putting the client in the slot (files read and written,
// state and common properties made); none for a blank key or an unusable ingest origin.
std::optional<BuiltClient> build_analytics_client(const ClientInputs& inputs);

}  // namespace statistics
}  // namespace tolvik
