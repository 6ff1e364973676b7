// The shell's command dispatcher: commands arrive without the "plugin:tolvik|" prefix.
#pragma once

#include "framework/app_handle.hpp"
#include "framework/invoke.hpp"

namespace tolvik {

void handle_shell_command(fw::AppHandle& app, const fw::Invoke& call, fw::Responder reply);

}  // namespace tolvik
