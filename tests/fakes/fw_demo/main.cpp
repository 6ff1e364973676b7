// A small app on the framework: one running copy per user, two windows ("main" and "second")
// showing the demo page, an app command that echoes, one that emits an event, and a stand-in
// "tolvik" plugin that reports how a call reached it and logs the end of the run.
// Used by the end-to-end tests and by the start-up benchmark.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "framework/builder.hpp"
#include "framework/plugins.hpp"

int main() {
  fw::Builder builder;
  // A second start hands its arguments over; they are appended to $FW_DEMO_LOG, one line each.
  builder.plugin(
      fw::single_instance_plugin([](fw::AppHandle&, const std::vector<std::string>& args, const std::string& cwd) {
        const char* log = std::getenv("FW_DEMO_LOG");
        if (!log) return;
        if (FILE* f = std::fopen(log, "ae")) {
          std::fprintf(f, "second instance in %s:", cwd.c_str());
          for (std::size_t i = 1; i < args.size(); ++i) std::fprintf(f, " %s", args[i].c_str());
          std::fprintf(f, "\n");
          std::fclose(f);
        }
      }));
  builder.plugin(fw::notification_plugin()).plugin(fw::opener_plugin());

  fw::Plugin shell;
  shell.name = "tolvik";
  // The ends of the run go to $FW_DEMO_LOG too, so tests can see how the process ended.
  shell.run_event = [](fw::AppHandle&, fw::RunEvent event) {
    const char* log = std::getenv("FW_DEMO_LOG");
    if (!log || event == fw::RunEvent::Ready) return;
    if (FILE* f = std::fopen(log, "ae")) {
      std::fprintf(f, "%s\n", event == fw::RunEvent::ExitRequested ? "exit requested" : "exit");
      std::fclose(f);
    }
  };
  shell.commands = [](fw::AppHandle&, const fw::Invoke& call, fw::Responder reply) {
    reply.resolve(fw::Json{{"command", call.command}, {"window", call.window_label}, {"origin", call.origin}});
  };
  builder.plugin(shell);

  builder.invoke_handler([](fw::AppHandle& app, const fw::Invoke& call, fw::Responder reply) {
    if (call.command == "echo") {
      reply.resolve(call.args);
    } else if (call.command == "whoami") {
      reply.resolve(call.window_label);
    } else if (call.command == "emit") {
      app.emit(call.args.value("event", std::string()), call.args.value("payload", fw::Json()));
      reply.resolve(nullptr);
    } else {
      reply.reject("command " + call.command + " not found");
    }
  });

  builder.setup([](fw::AppHandle& app) -> std::optional<std::string> {
    for (const char* label : {"main", "second"}) {
      fw::WindowOptions options;
      options.label = label;
      options.title = std::string("fw demo ") + label;
      options.width = 400;
      options.height = 600;
      options.visible = true;
      if (auto created = app.create_window(options); !created) return created.error();
    }
    app.on_window_event([&app](const std::string& label, fw::WindowEvent event) {
      if (event == fw::WindowEvent::CloseRequested) app.get_window(label)->hide();
    });
    return std::nullopt;
  });

  config::AppContext context = config::build_app_context(config::AssetTable::embedded());
  context.product_name = "FwDemo";
  context.identifier = "org.example.fwdemo";
  auto code = builder.run(std::move(context));
  if (!code) {
    std::fprintf(stderr, "fw_demo: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}
