// Asking the owner's local service to share: POST /start (after a /stop when the previous start
// did not newly start it), then the owner record's sdkStartedAt and the "started SDK" signal.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "sdk/sdk_client.hpp"

namespace tolvik {

struct LocalStartEnv {
  std::function<void(const std::string&)> log;
  std::filesystem::path owner_file;
  std::uint32_t pid = 0;
  std::function<std::uint64_t()> now_unix;
  std::function<void()> raise_sdk_started;
};

// The restart flag for the next attempt: true when the service did not newly start.
bool start_local_service(sdk::SdkClient& client, bool restart, const LocalStartEnv& env);

}  // namespace tolvik
