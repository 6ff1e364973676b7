/*
 * Runs the application's life on the GTK main loop and keeps the table of its windows. run sets
 * the plugins up and enters the loop, where the app's own set-up and then Ready run; after the
 * loop it releases waiting threads, sends Exit and destroys the windows that are left. Window
 * creation, page scripts and exit are carried to the main thread through post_to_main or
 * run_on_main_and_wait. The window table and the listener list have a mutex each, released before
 * page scripts or listeners run.
 */
#include "framework/gtk/gtk_app.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "framework/bridge_script.hpp"
#include "framework/gtk/automation.hpp"
#include "framework/gtk/main_thread.hpp"
#include "framework/gtk/page_bridge.hpp"
#include "framework/gtk/page_guards.hpp"
#include "platform/desktop.hpp"
#include "platform/panic.hpp"
#include "platform/process.hpp"

namespace fw::gtk {
namespace {

// SIGTERM, SIGINT and SIGHUP (the session ending) take the normal way out.
gboolean on_stop_signal(gpointer self) {
  // GLib runs this from the main loop, not inside the signal handler itself, so locking and
  // allocating are allowed here.
  static_cast<GtkApp*>(self)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The dispatcher is handed events_ and a check that reads context_ under acl_mutex_. These members
// are declared before it, so they are built first and destroyed after it.
GtkApp::GtkApp(config::AppContext context, const std::vector<Plugin>& plugins, CommandHandler app_handler)
    : context_(std::move(context)),
      plugins_(plugins),
      dispatcher_(
          [this](const config::CheckInput& input) {
            std::lock_guard lock(acl_mutex_);
            return context_.allow_list.check(input);
          },
          events_),
      automation_(automation_requested()) {
  dispatcher_.set_app_handler(std::move(app_handler));
  for (const auto& plugin : plugins_) {
    if (plugin.commands) dispatcher_.add_plugin(plugin.name, plugin.commands);
  }
}

GtkApp::~GtkApp() {
  if (web_context_) g_object_unref(web_context_);
}

// Builds the context once and keeps the reference until the destructor. Later windows share it,
// and with it the profile, the asset scheme and the automation setting.
WebKitWebContext* GtkApp::web_context() {
  if (web_context_) return web_context_;
  std::string identifier = context_.identifier.empty() ? std::string("kalvora") : context_.identifier;
  // The browser profile of the windows lives in the local data folder, under the identifier.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The pages come from memory through the asset scheme: WebKit's caches would hold copies of
  // them (and a process kept for going back) for nothing.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  assets_.register_on(web_context_);
  if (automation_) allow_automation(web_context_, *this);
  return web_context_;
}

void GtkApp::set_default_icon() {
  // The buffer must hold exactly four bytes a pixel, because the pixbuf reads height rows of width
  // * 4 bytes: a 32 by 32 icon needs 4096. The cast makes the product a std::size_t; an icon that
  // does not match is skipped.
  if (context_.default_icon && context_.default_icon->width > 0 && context_.default_icon->height > 0 &&
      context_.default_icon->rgba.size() ==
          static_cast<std::size_t>(context_.default_icon->width) * context_.default_icon->height * 4) {
    const auto& icon = *context_.default_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
}

void GtkApp::page_committed(const std::string& label) { events_.forget(label); }

// Must run on the main thread. A label already taken fails before any widget is made, and since
// windows are inserted only here, the label stays free between this check and the insertion even
// though the lock is released.
plat::Result<std::shared_ptr<GtkAppWindow>> GtkApp::create_window_on_main(const WindowOptions& options) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(options.label))
      return plat::fail(fmt::format("a window with the label `{}` already exists", options.label));
  }
  auto window = std::make_shared<GtkAppWindow>(*this, options.label);
  window->maximizable = options.maximizable;
  window->home_origin = std::string(kAssetOrigin);
  window->home_uri = AssetScheme::page_uri(options.url);

  WebKitUserContentManager* content = bridge_content_manager(*window);
  // These properties can be set only at construction, so the context, the content manager and the
  // automation flag must be ready by now.
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", content,
                              "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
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

  connect_window_signals(*window);
  guard_view(*window, view);
  // Needs attach to have run, because it reads the view back from the window.
  if (automation_) close_window_on_driver_request(*window);

  {
    // Entered before the load and the show, so code that looks the label up during either finds
    // the window.
    std::lock_guard lock(windows_mutex_);
    windows_[options.label] = window;
  }
  if (!window->home_uri.empty()) webkit_web_view_load_uri(view, window->home_uri.c_str());
  if (options.visible) gtk_widget_show(toplevel);
  return window;
}

plat::Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowOptions& options) {
  // Stays empty when the job never ran, which tells a shutdown apart from a creation that ran and
  // failed with its own error.
  std::optional<plat::Result<std::shared_ptr<GtkAppWindow>>> created;
  if (!run_on_main_and_wait([&] { created.emplace(create_window_on_main(options)); }) || !created)
    return plat::fail("the application is shutting down");
  if (!created->ok()) return plat::fail(created->error());
  return std::shared_ptr<Window>(std::move(created->value()));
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
    // The listeners are called from a copy with the mutex released: one may register another
    // without deadlocking, and the new one first hears the next event.
    listeners = window_listeners_;
  }
  for (const auto& listener : listeners) {
    plat::run_guarded([&] {
      try {
        listener(label, event);
      } catch (const plat::PanicUnwind&) {
        // A panic is passed on to run_guarded, while an ordinary exception is logged and the
        // remaining listeners still run.
        throw;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "window listener failed: %s\n", e.what());
      }
    });
  }
}

// The listeners run before the entry is removed, so get_window still finds the label while they
// handle Destroyed.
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
  // Built once on the calling thread for all targets. The job asks for the targets again, since
  // they may have changed by the time it runs.
  std::string script = event_script(event, payload);
  post_to_main([this, event, script = std::move(script)] {
    for (const auto& label : events_.targets(event)) {
      // The shared pointer keeps the window alive after the lock is released; a label without a
      // window is passed over.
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

// Posting lets exit be called from any thread, and from a plugin's set-up before gtk_main has
// started. The code is stored before the plugins hear ExitRequested; with several exits queued,
// the last job to run decides the code.
void GtkApp::exit_impl(int code) {
  post_to_main([this, code] {
    exit_code_ = code;
    send_run_event(RunEvent::ExitRequested);
    gtk_main_quit();
  });
}

plat::Status<> GtkApp::notify(const std::string& title, const std::string& body) {
  const std::string& name = context_.product_name.empty() ? std::string("Kalvora") : context_.product_name;
  return plat::show_notification(name, title, body);
}

plat::Status<> GtkApp::open_url_impl(const std::string& url) { return plat::open_with_desktop(url); }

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
  // Plugins are set up in order before the loop, so jobs they post wait for gtk_main. A returned
  // message is an error and ends the start in a panic.
  for (const auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (auto failed = plugin.setup(*this))
      plat::panic(fmt::format("plugin {} failed to set up: {}", plugin.name, *failed));
  }
  // Capturing app_setup by reference works because run outlasts the job. Ready follows only when
  // the set-up reported no error.
  post_to_main([this, &app_setup] {
    if (app_setup) {
      if (auto failed = app_setup(*this)) plat::panic(fmt::format("the app's set-up failed: {}", *failed));
    }
    send_run_event(RunEvent::Ready);
  });
  gtk_main();
  // Comes before Exit so that a thread blocked on the main loop is released first; a plugin that
  // joins such a thread on Exit would otherwise hang.
  main_loop_finished();
  send_run_event(RunEvent::Exit);
  for (guint source : stop_signals) g_source_remove(source);
  // window_destroyed takes the same mutex and erases from the map, so the windows are destroyed
  // from a copy with the lock released.
  std::vector<std::shared_ptr<GtkAppWindow>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) remaining.push_back(w);
  }
  for (auto& w : remaining) {
    if (w->widget()) gtk_widget_destroy(w->widget());
  }
  // Jobs still queued refer to this application; run them now rather than in a later loop.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {}
  // The loop above stops when nothing is ready or after 10000 rounds, so jobs that keep posting
  // others cannot hold up the exit for ever.
  return exit_code_;
}

}  // namespace fw::gtk
