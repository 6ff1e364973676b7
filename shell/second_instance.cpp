#include "shell/second_instance.hpp"

#include "shell/ui_worker.hpp"
#include "shell/window/main_window.hpp"

namespace tolvik {

void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  // A copy started at login while one runs stays silent; nothing else of the arguments is used.
  for (const auto& arg : args)
    if (arg == "--autostart") return;
  fw::AppHandle* a = &app;
  post_ui_job([a] { show_main_window(*a, std::string("second_launch")); });
}

}  // namespace tolvik
