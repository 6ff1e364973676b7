// What the shell uses of bandwidth sharing. Every caller reaches sharing through these
// operations only; the subsystem itself lives in shell/sharing/ and sdk/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "shell/sharing/sdk_readiness.hpp"
#include "shell/sharing/sharing_status.hpp"

namespace tolvik {

// Waits at most 15 s for the process to end; every failure is ignored.
void wait_for_pid_exit(std::uint32_t pid);

// Withdraws this process's restart registration; a failure is ignored.
void unregister_restart();

// Starts the threads tolvik-events, tolvik-net and tolvik-clock-gap once per process.
void start_system_event_threads();

// Returns at once. Without a built-in SDK key logs "sdk: no API key built in, sharing disabled"
// and does nothing else; otherwise starts (or restarts) the sharing thread tolvik-sharing.
void start_sharing(SharingStatus& status, fw::AppHandle& app);

// Ends the sharing thread, shuts the running client down (waiting at most 5 s), deletes
// "sharing-owner.json" when it names this process and sets "off".
void stop_sharing(SharingStatus& status);

// The SDK key of sdk_key_cell when it is set and not blank after trimming.
std::optional<std::string> built_in_sdk_key();

// Takes the crash hold-back, leaving none.
std::optional<std::chrono::seconds> take_hold_back(SharingStatus& status);

}  // namespace tolvik
