// Loaded into the app under test as a GTK module (GTK_MODULES): before a web view's first load,
// it adds a document-start script that records page errors, so an error while the first screen
// is being drawn fails a test just like a later one. The tests read window.__kvErrors.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kRecorder = R"JS((function () {
  if (window.__kvProbe) return;
  const errors = [];
  const push = (m) => errors.push(String(m));
  Object.defineProperty(window, "__kvErrors", { value: errors });
  Object.defineProperty(window, "__kvProbe", { value: Object.freeze({ since: document.readyState }) });
  const original = console.error.bind(console);
  console.error = (...a) => { push("console: " + a.join(" ")); original(...a); };
  addEventListener("error", (e) => push("error: " + (e.message || (e.target && (e.target.src || e.target.href)) || e.type)), true);
  addEventListener("unhandledrejection", (e) => push("rejection: " + ((e.reason && e.reason.message) || e.reason)));
  document.addEventListener("securitypolicyviolation", (e) => push("csp: " + e.violatedDirective + " " + e.blockedURI));
})();)JS";

// The framework puts each view into its window before it loads the page, so this runs first.
gboolean on_parent_set(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  if (!WEBKIT_IS_WEB_VIEW(widget) || g_object_get_data(widget, "kv-error-probe")) return TRUE;
  g_object_set_data(widget, "kv-error-probe", GINT_TO_POINTER(1));
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget));
  WebKitUserScript* script = webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // The widget class registers its signals when it is first used; it is kept for the process.
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, on_parent_set, nullptr, nullptr);
}
