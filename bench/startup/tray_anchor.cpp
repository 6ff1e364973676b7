// The anchor of the hidden-start benchmark: a plain GTK program with a tray item (a
// StatusNotifierItem with a one-entry menu) that reads the batteries' sysfs folder once a
// minute, which is all a battery app started to the tray has to do until it is opened.
//
// usage: bench_tray_anchor   (under a display and a session bus; ends on SIGTERM)
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/sni/status_notifier_item.hpp"

namespace {

// Every supply's capacity and status, as a battery app's slow poll would read them.
gboolean read_supplies(gpointer) {
  std::error_code ec;
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
    for (const char* name : {"type", "status", "capacity", "energy_now", "energy_full"}) {
      std::ifstream in(entry.path() / name);
      std::string line;
      if (std::getline(in, line)) all += line;
    }
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_stop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("cannot open the display\n", stderr);
    return 1;
  }
  g_unix_signal_add(SIGTERM, on_stop, nullptr);
  g_unix_signal_add(SIGINT, on_stop, nullptr);
  plat::sni::Callbacks callbacks;
  callbacks.menu_clicked = [](const std::string&) { gtk_main_quit(); };
  plat::sni::MenuEntry quit;
  quit.key = "quit";
  quit.label = "Quit";
  auto created = plat::sni::StatusNotifierItem::create(g_main_context_default(), "bench-tray-anchor", {quit},
                                                       std::move(callbacks));
  if (!created) {
    std::fprintf(stderr, "no tray item: %s\n", created.error().c_str());
    return 1;
  }
  auto& item = *created;
  item->set_tooltip("Battery 92 %");
  item->register_item(2000);
  read_supplies(nullptr);
  g_timeout_add_seconds(60, read_supplies, nullptr);
  gtk_main();
  return 0;
}
