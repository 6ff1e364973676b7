#include "sdk/local_service.hpp"

#include <thread>

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "sdk/native_library.hpp"

namespace sdk {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr auto kStopSettle = std::chrono::milliseconds(200);
constexpr std::size_t kHarvesterNameChars = 80;
// The SDK's banner: product, language of the client, and that it is an FFI SDK (24 characters).
constexpr const char* kSdkBanner = "Corravine C++20 FFI SDK ";

std::string base_url(std::uint16_t port, const std::string& path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::string error_message(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object()) {
      auto it = j.find("msg");
      if (it == j.end()) it = j.find("message");
      if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {}
  return body;
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

plat::Result<nlohmann::json> local_request(const std::string& method, std::uint16_t port, const std::string& path,
                                           const QueryPairs& pairs, std::chrono::milliseconds timeout) {
  const std::string url = base_url(port, path);
  std::string query;
  for (const auto& [key, value] : pairs) {
    query += query.empty() ? "?" : "&";
    query += form_encode(key) + "=" + form_encode(value);
  }
  plat::HttpRequest request;
  request.method = method;
  request.url = url + query;
  request.allow_loopback_http = true;
  request.total_timeout = timeout;
  request.connect_timeout = timeout;
  request.max_body = 1u << 20;
  auto result = plat::http_request(request);
  if (!result.ok()) return plat::fail(fmt::format("{}: {}", url, result.error().text));
  const std::string text = plat::utf8_lossy(result->body, plat::InvalidUtf8::EachByte);
  if (result->status >= 400) return plat::fail(fmt::format("{}: HTTP {} {}", url, result->status, error_message(text)));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json{{"raw", text}};
  }
}

bool status_probe(std::uint16_t port) {
  plat::HttpRequest request;
  request.url = base_url(port, "/status");
  request.allow_loopback_http = true;
  request.total_timeout = kProbeTimeout;
  request.connect_timeout = kProbeTimeout;
  request.max_body = 64 * 1024;
  auto result = plat::http_request(request);
  return result.ok() && result->status == 200;
}

bool sdk_is_running(SdkClient& client) {
  std::lock_guard lock(client.state_lock);
  return client.state.running;
}

plat::Result<std::uint16_t> local_port(SdkClient& client) {
  std::lock_guard lock(client.state_lock);
  if (client.state.running && client.state.port) return *client.state.port;
  return plat::fail(std::string("call initialize() first"));
}

plat::Result<std::string> native_device_id() {
  const auto* lib = loaded_native_library();
  if (!lib) return plat::fail(std::string("call initialize() first"));
  if (!lib->get_device_id)
    return plat::fail(std::string("GetDeviceId_C is not exported by this native library (use native_libs_v2)"));
  auto id = take_c_string(lib->free_c_string, lib->get_device_id());
  if (!id || id->empty()) return plat::fail(std::string("empty device id"));
  return *id;
}

plat::Result<bool> stop_local_service(SdkClient& client) {
  auto port = local_port(client);
  if (!port.ok()) return plat::fail(port.error());
  std::lock_guard lock(client.request_lock);
  auto reply = local_request("POST", *port, "/stop", {});
  if (reply.ok()) {
    auto it = reply->is_object() ? reply->find("success") : reply->end();
    return reply->is_object() && it != reply->end() && it->is_boolean() && it->get<bool>();
  }
  if (plat::ascii_lower(reply.error()).find("not running") != std::string::npos) return true;
  return plat::fail(reply.error());
}

QueryPairs start_query(const SdkConfig& config) {
  return {{"apikey", config.api_key},
          {"harvesterName", plat::first_chars(std::string(kSdkBanner) + config.device_name, kHarvesterNameChars)},
          {"deviceInfo", config.device_info},
          {"appVersion", config.app_version},
          {"debug", config.debug ? "true" : "false"}};
}

void sdk_shutdown(SdkClient& client) {
  client.update_stop->store(true);
  if (sdk_is_running(client)) {
    (void)stop_local_service(client);
    std::this_thread::sleep_for(kStopSettle);
  }
  if (const auto* lib = loaded_native_library()) lib->stop_server();
  std::error_code ec;
  std::filesystem::remove(port_file_path(client.root), ec);
  std::lock_guard lock(client.state_lock);
  client.state.port.reset();
  client.state.running = false;
}

std::filesystem::path native_data_dir(const std::filesystem::path& root) { return root / "corravine_data"; }

std::filesystem::path port_file_path(const std::filesystem::path& root) {
  return native_data_dir(root) / "corravine_server_port.txt";
}

}  // namespace sdk
