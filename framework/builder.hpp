// The application builder: plugins in a fixed order, the app's own command handler and
// set-up hook, then run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "framework/app_handle.hpp"
#include "framework/invoke.hpp"
#include "platform/result.hpp"

namespace fw {

using CommandHandler = std::function<void(AppHandle& app, const Invoke& call, Responder reply)>;
// Returns an error text when set-up failed; the framework treats that as fatal.
using SetupHook = std::function<std::optional<std::string>(AppHandle& app)>;
using RunEventHandler = std::function<void(AppHandle& app, RunEvent event)>;
using SecondInstanceHandler =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

struct Plugin {
  std::string name;         // commands reach it as "plugin:<name>|<command>"
  SetupHook setup;          // runs while the application is built, in plugin order
  CommandHandler commands;  // receives the command name without the prefix in call.command
  RunEventHandler run_event;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Builds the application and runs its event loop; answers the exit code, or the error when the
  // application could not be built.
  plat::Result<int> run(config::AppContext context);

 private:
  std::vector<Plugin> plugins_;
  CommandHandler invoke_handler_;
  SetupHook setup_;
};

}  // namespace fw
