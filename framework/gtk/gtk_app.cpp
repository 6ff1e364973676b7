#include "framework/gtk/gtk_app.hpp"

#include <fcntl.h>

#include <gio/gio.h>
#include <glib-unix.h>
#include <libnotify/notify.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "framework/bridge_script.hpp"
#include "framework/csp.hpp"
#include "framework/link.hpp"
#include "framework/gtk/main_thread.hpp"
#include "framework/gtk/page_guards.hpp"
#include "framework/gtk/rendering_mode.hpp"
#include "platform/panic.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kHandlerName = "kv";

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Keeps the reply and its JS context alive until the answer went out; released on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

// Start-up marks for the benchmark: with TOLVIK_BENCH_MARKS naming a file, the first call from a
// page, the first answer to one and the first window shown are appended there as "<mark> <unix ms>".
void bench_mark(const char* mark) {
  static const char* path = std::getenv("TOLVIK_BENCH_MARKS");
  if (!path || !*path) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto opened = plat::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened.ok()) return;
  std::string line = std::string(mark) + " " + std::to_string(ms) + "\n";
  (void)plat::write_fully(opened.value().get(), line.data(), line.size());
}

std::atomic<bool> g_first_call{true};
std::atomic<bool> g_first_reply{true};
std::atomic<bool> g_first_shown{true};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (!window->view()) return FALSE;
  window->app().dispatch_message(*window, value, reply);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // Closing never destroys the window: the listener decides (the shell hides it to the tray).
  window->app().window_event(window->label(), WindowEvent::CloseRequested);
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->app().window_event(window->label(), WindowEvent::Focused);
  return FALSE;
}

// A popup of the app's own (a select list of the page, a menu) takes a grab, and the window
// manager reports that as a focus loss of the toplevel; the app has not lost the user.
bool own_popup_open(GtkWidget* toplevel) {
  if (gtk_grab_get_current()) return true;
  bool open = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !open; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_WIDGET(w) == toplevel || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
    if (gtk_window_get_window_type(w) != GTK_WINDOW_POPUP) continue;
    if (gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_TOOLTIP) continue;  // takes no input
    open = true;
  }
  g_list_free(windows);
  return open;
}

gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (own_popup_open(widget)) return FALSE;
  window->app().window_event(window->label(), WindowEvent::Unfocused);
  return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // A window manager that ignores the missing maximise function still gets its answer.
  if (!window->maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(GTK_WINDOW(widget));
  bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  bool was = window->iconified;
  window->iconified = iconified;
  if (iconified && !was) window->app().window_event(window->label(), WindowEvent::Minimized);
  return FALSE;
}

// The window manager reads the functions when it takes the window: set them on every realize.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (window->maximizable) return;
  if (GdkWindow* gdk = gtk_widget_get_window(widget))
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));  // all but
}

// The frame the window manager adds, kept while the window is on screen, so a hidden window's
// outer size still counts it.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  static_cast<GtkAppWindow*>(data)->note_frame(widget);
  return FALSE;
}

void on_show(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->shown = true;
  if (g_first_shown.exchange(false)) bench_mark("window-shown");
  window->app().window_event(window->label(), WindowEvent::Shown);
}

void on_hide(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->shown = false;
  window->app().window_event(window->label(), WindowEvent::Hidden);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->detach();
  std::string label = window->label();
  window->app().window_destroyed(label);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || !window->widget()) return;
  const char* uri = webkit_web_view_get_uri(view);
  window->page_origin = origin_of(uri ? uri : "");
  window->app().page_committed(window->label());
  // Only a blank document gets past the navigation guard; it is no page of the app. Sent home
  // once, so a home page that fails to load cannot start a loop.
  if (window->home_origin.empty() || window->home_uri.empty()) return;
  if (window->page_origin == window->home_origin) {
    window->sent_home = false;
  } else if (!window->sent_home) {
    window->sent_home = true;
    webkit_web_view_load_uri(view, window->home_uri.c_str());
  }
}

// Frames of the app's own pages load only the app's own assets.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  auto* window = static_cast<GtkAppWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (subframe_load_allowed(window->page_origin, uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// SIGTERM, SIGINT and SIGHUP (the session ending) take the normal way out.
gboolean on_stop_signal(gpointer self) {
  static_cast<GtkApp*>(self)->exit(0);
  return G_SOURCE_CONTINUE;
}

// The automation driver closes its browsing contexts; in that mode the window really goes.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (window->widget()) gtk_widget_destroy(window->widget());
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkApp*>(self)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                       static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

std::mutex g_notify_mutex;

}  // namespace

GtkApp::GtkApp(config::AppContext context, const std::vector<Plugin>& plugins, CommandHandler app_handler)
    : context_(std::move(context)),
      plugins_(plugins),
      dispatcher_(
          [this](const config::CheckInput& input) {
            std::lock_guard lock(acl_mutex_);
            return context_.allow_list.check(input);
          },
          events_) {
  dispatcher_.set_app_handler(std::move(app_handler));
  for (const auto& plugin : plugins_) {
    if (plugin.commands) dispatcher_.add_plugin(plugin.name, plugin.commands);
  }
  csp_ = compose_csp(context_.csp, context_.assets.script_hashes());
  const char* automation = std::getenv("TOLVIK_TEST_AUTOMATION");
  automation_ = automation && std::strcmp(automation, "1") == 0;
}

GtkApp::~GtkApp() {
  if (web_context_) g_object_unref(web_context_);
}

WebKitWebContext* GtkApp::web_context() {
  if (web_context_) return web_context_;
  std::string identifier = context_.identifier.empty() ? std::string("kalvora") : context_.identifier;
  // The browser profile of the windows lives in the local data folder, under the identifier.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                       "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The pages come from memory through the asset scheme: WebKit's caches would hold copies of
  // them (and a process kept for going back) for nothing.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(), &GtkApp::serve_asset, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return web_context_;
}

void GtkApp::set_default_icon() {
  if (context_.default_icon && context_.default_icon->width > 0 && context_.default_icon->height > 0 &&
      context_.default_icon->rgba.size() ==
          static_cast<std::size_t>(context_.default_icon->width) * context_.default_icon->height * 4) {
    const auto& icon = *context_.default_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string error;
  std::optional<config::ResolvedAsset> asset;
  if (origin_of(uri) != kAssetOrigin) {
    error = "asset not found: " + uri;
  } else {
    asset = app->context_.assets.resolve(raw_path ? raw_path : "", &error);
  }
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->content_type.starts_with("text/html")) {
    // The page's own inline-script hashes join the global ones.
    const auto& pages = app->context_.assets.page_hashes();
    auto own = pages.find(asset->path);
    std::string policy = app->csp_;
    if (own != pages.end() && !own->second.empty()) {
      std::vector<std::string> hashes = app->context_.assets.script_hashes();
      hashes.insert(hashes.end(), own->second.begin(), own->second.end());
      policy = compose_csp(app->context_.csp, std::move(hashes));
    }
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void GtkApp::dispatch_message(GtkAppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (g_first_call.exchange(false)) bench_mark("first-call");
  std::string message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = text ? text : "";
    g_free(text);
  }
  Caller caller;
  caller.window_label = window.label();
  caller.webview_label = window.label();
  caller.origin = window.page_origin;

  auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  Responder responder([pending](bool ok, const Json& value_or_error) {
    std::string text = reply_envelope(ok, value_or_error);
    post_to_main([pending, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
      g_object_unref(answer);
      if (g_first_reply.exchange(false)) bench_mark("first-reply");
    });
  });
  dispatcher_.dispatch(*this, message, caller, responder);
}

void GtkApp::page_committed(const std::string& label) { events_.forget(label); }

WebKitWebView* GtkApp::automation_view() {
  std::shared_ptr<GtkAppWindow> pick;
  {
    std::lock_guard lock(windows_mutex_);
    auto main = windows_.find("main");
    // The session's first context is "main" when it exists by then; every later one (a new
    // window the driver asks for) is a blank window of its own, free to load anything, so no
    // page of the app is handed over to be sent elsewhere.
    if (!automation_started_ && main != windows_.end() && main->second->view()) pick = main->second;
    automation_started_ = true;
  }
  if (!pick) {
    WindowOptions options;
    options.label = fmt::format("automation-{}", ++automation_windows_);
    options.url = "";
    options.visible = true;
    std::string error;
    pick = create_window_on_main(options, &error);
    if (!pick) return nullptr;
    pick->home_origin.clear();
    pick->home_uri.clear();
    webkit_web_view_load_uri(pick->view(), "about:blank");
  }
  return pick->view();
}

std::shared_ptr<GtkAppWindow> GtkApp::create_window_on_main(const WindowOptions& options, std::string* error) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(options.label)) {
      if (error) *error = fmt::format("a window with the label `{}` already exists", options.label);
      return nullptr;
    }
  }
  auto window = std::make_shared<GtkAppWindow>(*this, options.label);
  window->maximizable = options.maximizable;
  window->home_origin = std::string(kAssetOrigin);
  if (!options.url.empty()) {
    std::string path = options.url;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    window->home_uri = std::string(kAssetOrigin) + "/" + path;
  }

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
                   G_CALLBACK(on_script_message), window.get());

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                   "user-content-manager", content, "is-controlled-by-automation",
                                                   automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  auto* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // One page per view: a page kept for going back would only hold memory.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(toplevel), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(toplevel), static_cast<int>(options.width), static_cast<int>(options.height));
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_width);
    hints.min_height = static_cast<int>(options.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(toplevel), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(toplevel), options.resizable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(toplevel), options.skip_taskbar ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(toplevel), view_widget);
  gtk_widget_show(view_widget);
  window->attach(toplevel, view);

  g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), window.get());
  g_signal_connect(toplevel, "focus-in-event", G_CALLBACK(on_focus_in), window.get());
  g_signal_connect(toplevel, "focus-out-event", G_CALLBACK(on_focus_out), window.get());
  g_signal_connect(toplevel, "window-state-event", G_CALLBACK(on_state), window.get());
  g_signal_connect(toplevel, "realize", G_CALLBACK(on_realize), window.get());
  g_signal_connect(toplevel, "configure-event", G_CALLBACK(on_configure), window.get());
  g_signal_connect(toplevel, "show", G_CALLBACK(on_show), window.get());
  g_signal_connect(toplevel, "hide", G_CALLBACK(on_hide), window.get());
  g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), window.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
  guard_view(*window, view);
  if (automation_) g_signal_connect(view, "close", G_CALLBACK(on_view_close), window.get());

  {
    std::lock_guard lock(windows_mutex_);
    windows_[options.label] = window;
  }
  if (!window->home_uri.empty()) webkit_web_view_load_uri(view, window->home_uri.c_str());
  if (options.visible) gtk_widget_show(toplevel);
  return window;
}

std::shared_ptr<Window> GtkApp::create_window(const WindowOptions& options, std::string* error) {
  std::string err;
  std::shared_ptr<GtkAppWindow> created;
  if (!run_on_main_and_wait([&] { created = create_window_on_main(options, &err); })) {
    err = "the application is shutting down";
  }
  if (!created && error) *error = err;
  return created;
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

void GtkApp::window_event(const std::string& label, WindowEvent event) {
  std::vector<std::function<void(const std::string&, WindowEvent)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners = window_listeners_;
  }
  for (const auto& listener : listeners) {
    plat::run_guarded([&] {
      try {
        listener(label, event);
      } catch (const plat::PanicUnwind&) {
        throw;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "window listener failed: %s\n", e.what());
      }
    });
  }
}

void GtkApp::window_destroyed(const std::string& label) {
  events_.forget(label);
  window_event(label, WindowEvent::Destroyed);
  std::shared_ptr<GtkAppWindow> gone;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    gone = std::move(it->second);
    windows_.erase(it);
  }
  // Signal handlers of the dying widgets still point at it; let it go once they are done.
  post_to_main([gone] {});
}

void GtkApp::on_window_event(std::function<void(const std::string& label, WindowEvent)> listener) {
  std::lock_guard lock(listeners_mutex_);
  window_listeners_.push_back(std::move(listener));
}

void GtkApp::emit_impl(const std::string& event, const Json& payload) {
  // No page listens (a start to the tray has none): nothing to wake the main loop for. A page
  // that subscribes later asks for the current state itself.
  if (events_.targets(event).empty()) return;
  std::string script = fmt::format("window.__KV__ && window.__KV__.__emit({}, {});", json_text(Json(event)),
                                   json_text(payload));
  post_to_main([this, event, script = std::move(script)] {
    for (const auto& label : events_.targets(event)) {
      std::shared_ptr<GtkAppWindow> window;
      {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(label);
        if (it != windows_.end()) window = it->second;
      }
      if (window && window->view())
        webkit_web_view_evaluate_javascript(window->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
  });
}

void GtkApp::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool GtkApp::run_on_main_and_wait(const std::function<void()>& fn) { return fw::gtk::run_on_main_and_wait(fn); }

void GtkApp::exit_impl(int code) {
  post_to_main([this, code] {
    exit_code_ = code;
    send_run_event(RunEvent::ExitRequested);
    gtk_main_quit();
  });
}

std::optional<std::string> GtkApp::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(g_notify_mutex);
  if (!notify_is_initted()) {
    const std::string& name = context_.product_name.empty() ? std::string("Kalvora") : context_.product_name;
    if (!notify_init(name.c_str())) return std::string("desktop notifications are not available");
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string text = err ? err->message : "the notification could not be shown";
    g_clear_error(&err);
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> GtkApp::open_url_impl(const std::string& url) {
  GError* err = nullptr;
  GAppLaunchContext* launch = g_app_launch_context_new();
  keep_rendering_mode_to_ourselves(launch);
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &err);
  g_object_unref(launch);
  if (!opened) {
    std::string text = err ? err->message : "no application opens the link";
    g_clear_error(&err);
    return text;
  }
  return std::nullopt;
}

std::string GtkApp::executable_path() const { return plat::current_executable(); }

void GtkApp::send_run_event(RunEvent event) {
  for (const auto& plugin : plugins_) {
    if (plugin.run_event) plugin.run_event(*this, event);
  }
}

int GtkApp::run(const SetupHook& app_setup) {
  guint stop_signals[] = {g_unix_signal_add(SIGTERM, on_stop_signal, this),
                          g_unix_signal_add(SIGINT, on_stop_signal, this),
                          g_unix_signal_add(SIGHUP, on_stop_signal, this)};
  set_default_icon();
  // The web context and its processes wait for the first window, which a start to the tray may
  // never open; the automation driver needs the context from the start to reach the app.
  if (automation_) web_context();
  for (const auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (auto failed = plugin.setup(*this)) plat::panic(fmt::format("plugin {} failed to set up: {}", plugin.name, *failed));
  }
  post_to_main([this, &app_setup] {
    if (app_setup) {
      if (auto failed = app_setup(*this)) plat::panic(fmt::format("the app's set-up failed: {}", *failed));
    }
    send_run_event(RunEvent::Ready);
  });
  gtk_main();
  main_loop_finished();
  send_run_event(RunEvent::Exit);
  for (guint source : stop_signals) g_source_remove(source);
  std::vector<std::shared_ptr<GtkAppWindow>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) remaining.push_back(w);
  }
  for (auto& w : remaining) {
    if (w->widget()) gtk_widget_destroy(w->widget());
  }
  // Jobs still queued refer to this application; run them now rather than in a later loop.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return exit_code_;
}

}  // namespace fw::gtk
