/*
 * Carries a page's call to the dispatcher and its answer back. A script message arrives with a
 * reply object; dispatch_message wraps that in a PendingReply, takes the caller's identity from
 * the window and passes on a Responder. The Responder may be called later and from another thread,
 * since it posts the answer to the main loop, and the shared PendingReply lives until its last
 * holder is gone.
 */
#include "framework/gtk/page_bridge.hpp"

#include <memory>
#include <string>

#include "framework/bridge_script.hpp"
#include "framework/gtk/bench_marks.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/main_thread.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kHandlerName = "kv";

// Keeps the reply and its JS context alive until the answer went out; released on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // The last holder may go on another thread, so the references are dropped in a posted job. The
  // raw pointers are copied because the struct no longer exists when that job runs.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (!window->view()) return FALSE;
  window->app().dispatch_message(*window, value, reply);
  // TRUE tells WebKit that the reply is taken care of, though it may be sent later.
  return TRUE;
}

}  // namespace

WebKitUserContentManager* bridge_content_manager(GtkAppWindow& window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only the app's own frames get the bridge; the native side refuses other origins anyway.
  const std::string own_frames = std::string(kAssetOrigin) + "/*";
  const gchar* bridge_frames[] = {own_frames.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_frames, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), &window);
  return content;
}

void GtkApp::dispatch_message(GtkAppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  bench_mark_once(BenchMark::FirstCall);
  std::string message;
  // A value that is not a string leaves the message empty and is still dispatched.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = text ? text : "";
    g_free(text);
  }
  Caller caller;
  caller.window_label = window.label();
  caller.webview_label = window.label();
  // The origin comes from the window, not from the message, so a page cannot name another one in
  // its call.
  caller.origin = window.page_origin;

  auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  Responder responder([pending](std::string envelope) {
    post_to_main([pending, envelope = std::move(envelope)] {
      JSCValue* answer = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
      g_object_unref(answer);
      bench_mark_once(BenchMark::FirstReply);
    });
  });
  dispatcher_.dispatch(*this, message, caller, responder);
}

}  // namespace fw::gtk
