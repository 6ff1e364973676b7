// The program's entry: sample mode, shell configuration, the shell's start-up, the
// application context on a thread with a large stack, then the event loop.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_commands.hpp"
#include "app/battery_thread.hpp"
#include "app/sample_mode.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "platform/panic.hpp"
#include "platform/thread.hpp"
#include "shell/build_shell.hpp"
#include "shell/shell_config.hpp"

namespace kalvora {
namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

tolvik::ShellConfig shell_config() {
  tolvik::ShellConfig c;
  c.width = 400.0;
  c.height = 600.0;
  c.min_width = 360.0;
  c.min_height = 480.0;
  c.window_flag = true;
  c.app_id = "kalvora";
  c.app_name = "Kalvora";
  c.sdk_api_key = config::build_settings().sdk_api_key;
  c.on_refresh = refresh_hook;
  c.analytics_properties = app_analytics_props;
  c.on_tooltip = push_tray_tooltip;
  return c;
}

// The context holds the whole embedded front-end; it is built on a thread of its own with
// room to spare on its stack, and main waits for it.
config::AppContext build_context(config::AssetTable assets) {
  std::optional<config::AppContext> context;
  auto thread = plat::spawn_thread(
      "app-context", [&] { context = config::build_app_context(std::move(assets)); }, kContextStack);
  if (!thread.ok()) plat::panic("unable to create thread with 8MiB stack");
  thread->join();
  if (!context) {
    std::fputs("the generated application configuration panicked during creation\n", stderr);
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*context);
}

int app_main() {
  plat::mark_main_thread();
  const SampleMode mode = sample_mode_from_env();

  fw::Builder builder = tolvik::build_shell(shell_config());
  builder.invoke_handler(app_invoke_handler);
  config::AppContext context = build_context(config::AssetTable::embedded());
  builder.setup(setup_battery(mode));

  auto code = builder.run(std::move(context));
  if (!code) plat::panic("error while running Kalvora: " + code.error());
  return *code;
}

}  // namespace
}  // namespace kalvora

int main() { return kalvora::app_main(); }
