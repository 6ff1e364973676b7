// The anchor of the start-up benchmark: the least a GTK3 + WebKitGTK program does to show one
// window with one local page that talks to the native side once. The window stays hidden until
// the page's message came and was answered, as Kalvora's stays until its page is ready; the
// rendering mode is decided as Kalvora decides it. Marks go to TOLVIK_BENCH_MARKS as Kalvora's do.
//
// usage: bench_minimal_webview   (under a display; ends on SIGTERM or when the window closes)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "framework/gtk/rendering_mode.hpp"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>anchor</title>
<style>body { font: 13px system-ui, sans-serif; margin: 16px; }</style></head>
<body><h1>Battery</h1><p id="state">Reading…</p>
<script>
window.webkit.messageHandlers.kv.postMessage("ready").then((answer) => {
  document.getElementById("state").textContent = answer;
});
</script></body></html>)HTML";

void mark(const char* name) {
  static const char* path = std::getenv("TOLVIK_BENCH_MARKS");
  if (!path || !*path) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (FILE* f = std::fopen(path, "ae")) {
    std::fprintf(f, "%s %lld\n", name, static_cast<long long>(ms));
    std::fclose(f);
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer window) {
  mark("first-call");
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "92 %");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  mark("first-reply");
  gtk_widget_show(GTK_WIDGET(window));
  return TRUE;
}

void on_show(GtkWidget*, gpointer) { mark("window-shown"); }

gboolean on_stop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  fw::gtk::choose_rendering_mode();
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("cannot open the display\n", stderr);
    return 1;
  }
  g_unix_signal_add(SIGTERM, on_stop, nullptr);
  g_unix_signal_add(SIGINT, on_stop, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "show", G_CALLBACK(on_show), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kv", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kv", G_CALLBACK(on_message), window);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "file:///anchor/");

  gtk_main();
  return 0;
}
