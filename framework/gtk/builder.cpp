#include "framework/builder.hpp"

#include <gtk/gtk.h>

#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/main_thread.hpp"
#include "framework/gtk/rendering_mode.hpp"
#include "platform/panic.hpp"

namespace fw {

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

plat::Result<int> Builder::run(config::AppContext context) {
  // The thread that runs the loop is the process's main thread.
  plat::mark_main_thread();
  gtk::remember_main_thread();
  gtk::choose_rendering_mode();
  if (!gtk_init_check(nullptr, nullptr)) return plat::fail("cannot open the display");
  // Never destroyed: threads that hold the app (the updater, the watchdog, ...) run on while the
  // process ends, and would otherwise reach its state after the loop has returned.
  auto* app = new gtk::GtkApp(std::move(context), plugins_, invoke_handler_);
  return app->run(setup_);
}

}  // namespace fw
