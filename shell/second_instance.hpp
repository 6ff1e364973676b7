// What a second launch of the app does to the first.
#pragma once

#include <string>
#include <vector>

#include "framework/app_handle.hpp"

namespace tolvik {

void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tolvik
