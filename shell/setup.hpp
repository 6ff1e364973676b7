// The shell plugin's set-up hook, run while the application is built.
#pragma once

#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "shell/shell_config.hpp"

namespace tolvik {

std::optional<std::string> setup_shell(fw::AppHandle& app, const ShellConfig& config);

}  // namespace tolvik
