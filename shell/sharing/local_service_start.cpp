#include "shell/sharing/local_service_start.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "sdk/local_service.hpp"
#include "shell/sharing/owner_record.hpp"

namespace tolvik {

bool start_local_service(sdk::SdkClient& client, bool restart, const LocalStartEnv& env) {
  if (restart) {
    if (auto stopped = sdk::stop_local_service(client); !stopped.ok())
      env.log(fmt::format("sdk: stop before restart failed: {}", stopped.error()));
  }
  auto port = sdk::local_port(client);
  if (!port.ok()) {
    env.log(fmt::format("sdk: start failed: {}", port.error()));
    return false;
  }
  plat::Result<nlohmann::json> reply = nlohmann::json();
  {
    std::lock_guard lock(client.request_lock);
    reply = sdk::local_request("POST", *port, "/start", sdk::start_query(client.config));
  }
  bool fresh = false;
  if (reply.ok()) {
    auto it = reply->is_object() ? reply->find("success") : reply->end();
    fresh = reply->is_object() && it != reply->end() && it->is_boolean() && it->get<bool>();
  } else if (plat::ascii_lower(reply.error()).find("already running") == std::string::npos) {
    env.log(fmt::format("sdk: start failed: {}", reply.error()));
    return false;
  }
  env.log(fmt::format("sdk: start (new={})", fresh ? "true" : "false"));
  if (auto record = read_owner_info(env.owner_file); record && record->pid == env.pid && !record->sdk_started_at) {
    record->sdk_started_at = env.now_unix();
    record->reports_sdk_start = true;
    write_owner_info(env.owner_file, *record);
  }
  env.raise_sdk_started();
  return !fresh;
}

}  // namespace tolvik
