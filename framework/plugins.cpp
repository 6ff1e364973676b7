/*
 * Builds the framework's plugin descriptions; only the single-instance one has behaviour here. Its
 * setup claims the application's identifier: a secondary process forwards its command line and
 * working folder and exits, while the primary starts a server whose messages reach the handler on
 * the main thread. The Exit event drops that server.
 */
#include "framework/plugins.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"

namespace fw {
namespace {

// Uses the error code form, which does not throw: a working folder that was deleted gives an empty
// string.
std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance) {
  // Shared between the set-up and the run-event handler: the server lives until Exit.
  auto server = std::make_shared<std::unique_ptr<plat::InstanceServer>>();
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [server, handler = std::move(on_second_instance)](AppHandle& app) -> std::optional<std::string> {
    std::string identifier = app.context().identifier;
    if (identifier.empty()) return std::string("no application identifier");
    auto dir = plat::runtime_dir();
    if (!dir) {
      // Without a private folder there is no safe place for the lock; run unguarded.
      std::fprintf(stderr, "single instance: %s\n", dir.error().c_str());
      return std::nullopt;
    }
    std::string name = identifier + "-sim";
    auto claim = plat::claim_instance(dir->string(), name);
    switch (claim.role) {
      case plat::InstanceClaim::Role::Secondary: {
        plat::InstanceMessage message{plat::own_command_line(), working_folder()};
        if (auto sent = plat::forward_to_primary(dir->string(), name, message); !sent)
          std::fprintf(stderr, "single instance: %s\n", sent.error().c_str());
        // Ends the process inside setup, whether or not the message got through, so a secondary
        // never goes on to run beside the primary.
        std::exit(0);
      }
      // An empty result means success to the caller, so a failed claim is logged and the
      // application starts without the guard.
      case plat::InstanceClaim::Role::Failed:
        std::fprintf(stderr, "single instance: %s\n", claim.error.c_str());
        return std::nullopt;
      case plat::InstanceClaim::Role::Primary: break;
    }
    AppHandle* handle = &app;
    auto started = claim.server->start([handle, handler](plat::InstanceMessage message) {
      if (!handler) return;
      handle->run_on_main(
          [handle, handler, message = std::move(message)] { handler(*handle, message.args, message.cwd); });
    });
    // Unlike a failed claim, a server that cannot start makes setup return an error.
    if (!started) return "single instance: " + started.error();
    *server = std::move(claim.server);
    return std::nullopt;
  };
  plugin.run_event = [server](AppHandle&, RunEvent event) {
    if (event == RunEvent::Exit) server->reset();
  };
  return plugin;
}

Plugin notification_plugin() {
  Plugin plugin;
  plugin.name = "notification";
  return plugin;
}

Plugin opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  return plugin;
}

Plugin updater_plugin() {
  Plugin plugin;
  plugin.name = "updater";
  return plugin;
}

}  // namespace fw
