// The app's own commands (refresh, get_state, get_history, run_report) and the properties it
// adds to the shell's daily statistics.
#pragma once

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/invoke.hpp"

namespace kalvora {

// Matches fw::CommandHandler; any other command is rejected with "command <name> not found".
void app_invoke_handler(fw::AppHandle& app, const fw::Invoke& call, fw::Responder reply);

// The analytics_properties hook of ShellConfig; its keys keep their fixed order.
nlohmann::ordered_json app_analytics_props(fw::AppHandle& app);

}  // namespace kalvora
