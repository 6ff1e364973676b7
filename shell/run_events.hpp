// The shell plugin's run-event handler.
#pragma once

#include "framework/app_handle.hpp"

namespace tolvik {

void on_run_event(fw::AppHandle& app, fw::RunEvent event);

}  // namespace tolvik
