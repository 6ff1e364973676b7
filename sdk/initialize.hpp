// One blocking call that brings the SDK client up: applies a waiting update, falls back to the
// ".good" copy, downloads when nothing usable is on disk, loads the verified library, gives it
// its storage and log, adopts the local server this process started or starts one on a free
// port, and starts the library update thread. Holds the client's state lock throughout.
#pragma once

#include <chrono>
#include <functional>

#include "platform/result.hpp"
#include "sdk/library_files.hpp"
#include "sdk/sdk_client.hpp"

namespace sdk {

struct InitializeDeps {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> switch_on;
  std::function<std::uint64_t()> now_unix;
  // Starts tolvik-sdk-update for the client (called at most once per client).
  std::function<void(SdkClient&)> start_update_thread;
};
InitializeDeps system_initialize_deps();

plat::Status<> initialize(SdkClient& client, const InitializeDeps& deps);

}  // namespace sdk
