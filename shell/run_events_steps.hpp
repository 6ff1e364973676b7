// Small decisions of the run-event handler, apart so they can be tested.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"

namespace tolvik {

// TOLVIK_WATCHDOG_STATS: a number above 0, else none.
std::optional<std::uint64_t> parse_watchdog_stats(const std::optional<std::string>& value);
// Whole minutes, rounded down.
std::uint64_t uptime_minutes(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now);
// Body of tolvik-test-hang: after the delay the main thread sleeps for ever.
void arm_test_hang(fw::AppHandle& app, std::uint64_t delay_secs);

// Thread body for the uninstall report: after 3 s the process ends with code 0 (leaving its
// exit record, as every deliberate end does).
[[noreturn]] void exit_after_delay();

}  // namespace tolvik
