// The native library's local HTTP service on 127.0.0.1:<port>, seen from the program: /start,
// /stop and /status, the probe, and the SDK shutdown. Error texts show the URL without its
// query, so the API key in /start's query never reaches a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "sdk/sdk_client.hpp"

namespace sdk {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded (a blank becomes "+").
std::string form_encode(std::string_view text);

// The reply as JSON ({"raw": text} when it is not JSON), or "<url>: ..." errors.
plat::Result<nlohmann::json> local_request(const std::string& method, std::uint16_t port, const std::string& path,
                                           const QueryPairs& pairs,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True only for status 200 to GET /status within 2 s.
bool status_probe(std::uint16_t port);

bool sdk_is_running(SdkClient& client);
// The port, or "call initialize() first".
plat::Result<std::uint16_t> local_port(SdkClient& client);
// From the loaded library; errors as texts.
plat::Result<std::string> native_device_id();

// True when it stopped or nothing was running.
plat::Result<bool> stop_local_service(SdkClient& client);

// The /start query: apikey, harvesterName, deviceInfo, appVersion, debug.
QueryPairs start_query(const SdkConfig& config);

// Stops the update thread, the service and the library's server, deletes the port file and
// clears the client's port and running flag. Never fails.
void sdk_shutdown(SdkClient& client);

// root / "corravine_data" and its port file.
std::filesystem::path native_data_dir(const std::filesystem::path& root);
std::filesystem::path port_file_path(const std::filesystem::path& root);

}  // namespace sdk
