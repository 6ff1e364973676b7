// The owner loop's real surroundings: the flock election, the owner record in the shared folder,
// the watcher process, the SDK client and the shell's settings, log and translations.
#pragma once

#include <memory>

#include "framework/app_handle.hpp"
#include "sdk/sdk_client.hpp"
#include "shell/sharing/owner_loop.hpp"

namespace tolvik {

// Null before the shell's state exists.
std::unique_ptr<OwnerLoopEnv> make_shell_owner_env(fw::AppHandle& app, SharingStatus& status);

// sdk_shutdown; the stop path runs it on tolvik-sdk-stop.
void shutdown_sdk_client(sdk::SdkClient& client);

}  // namespace tolvik
