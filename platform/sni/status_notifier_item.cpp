/*
 * Exports a tray icon as an object on the session bus, with its menu served by libdbusmenu.
 * Creation connects, exports the object, builds the menu and starts watching for the tray's
 * watcher service, all through the given GLib context. Registration is a separate, blocking step
 * that claims a bus name and announces it to the watcher. Bus callbacks and posted work share one
 * state block by shared pointer: a mutex guards what several threads touch, while the menu belongs
 * to the context. User callbacks are copied under the lock and run outside it.
 */
#include "platform/sni/status_notifier_item.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace plat::sni {

namespace {

// Keep this in step with on_get_property: a property added here needs a branch there that returns
// the declared type, because the final fallback answers with an empty string and suits type s
// only.
const char* const kItemXml = R"XML(<node>
<interface name="org.kde.StatusNotifierItem">
 <property name="Category" type="s" access="read"/>
 <property name="Id" type="s" access="read"/>
 <property name="Title" type="s" access="read"/>
 <property name="Status" type="s" access="read"/>
 <property name="WindowId" type="i" access="read"/>
 <property name="IconName" type="s" access="read"/>
 <property name="IconPixmap" type="a(iiay)" access="read"/>
 <property name="OverlayIconName" type="s" access="read"/>
 <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
 <property name="AttentionIconName" type="s" access="read"/>
 <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
 <property name="AttentionMovieName" type="s" access="read"/>
 <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
 <property name="ItemIsMenu" type="b" access="read"/>
 <property name="Menu" type="o" access="read"/>
 <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
 <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
 <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
 <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
 <signal name="NewTitle"/>
 <signal name="NewIcon"/>
 <signal name="NewAttentionIcon"/>
 <signal name="NewOverlayIcon"/>
 <signal name="NewToolTip"/>
 <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
</node>)XML";

// Numbers the bus names within one process, atomically so that two threads cannot get the same
// one. The second name made in process 1234 ends in -1234-2.
std::atomic<unsigned> g_counter{0};

// dbusmenu reads "_" as a mnemonic marker; a label shows as written.
std::string escape_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    // Doubling the marker makes it literal: my_file is sent as my__file.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// No icon gives an empty array rather than an array with an empty picture. The result is a
// floating reference, which the property reply or the enclosing variant takes over.
GVariant* pixmap_variant(const std::optional<Pixmap>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon && !icon->argb.empty()) {
    // The pixels are copied into the variant, so it does not depend on icon once the caller
    // releases the lock.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

// Everything the bus callbacks touch; they hold it by shared pointer, so it outlives every
// callback already queued when the item goes away (closed stops them from acting).
struct Shared {
  GMainContext* dispatch = nullptr;
  GDBusConnection* conn = nullptr;
  guint registration = 0;
  guint watch = 0;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  // Borrowed pointers: the items live as long as the root that holds them, so this map is refilled
  // or cleared whenever the root changes.
  std::map<std::string, DbusmenuMenuitem*> menu_items;  // dispatch context only

  // Guards the fields below that change after creation. The bus name is set once in create, before
  // other threads can see it, and is therefore read without the lock.
  std::mutex mutex;
  bool closed = false;
  Callbacks callbacks;
  std::string id;
  std::string bus_name;
  std::string tooltip;
  bool passive = false;
  std::optional<Pixmap> icon;
  // Set by the first register_item and never cleared. It tells the destructor that the bus name
  // may be owned, even if the watcher refused the item.
  bool attempted = false;
  // True while register_item waits on the bus. A watcher that shows up meanwhile is only noted in
  // appeared_in_flight, so that the item is not added twice.
  bool in_flight = false;
  bool appeared_in_flight = false;
  bool registered = false;
  // False until the first report. With this set, an empty watcher_owner means the watcher is known
  // to be absent.
  bool watcher_known = false;
  std::string watcher_owner;
};

struct StatusNotifierItem::Impl {
  std::shared_ptr<Shared> shared;
};

namespace {

using SharedPtr = std::shared_ptr<Shared>;

// GLib gets its own heap-allocated shared pointer for each registration and frees it here when it
// drops the registration; until then the pointer keeps Shared alive.
void delete_holder(gpointer data) { delete static_cast<SharedPtr*>(data); }
void delete_holder_closure(gpointer data, GClosure*) { delete static_cast<SharedPtr*>(data); }

// Pick runs under the lock and only copies a callback out. The call comes after unlocking, because
// user code may call setters such as set_tooltip, which take the same non-recursive mutex. An
// empty function means there is nothing to run.
template <typename F>
void call_back(const SharedPtr& s, F pick) {
  std::function<void()> run;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return;
    run = pick(s->callbacks);
  }
  if (run) {
    try {
      run();
    } catch (...) {
      // Nothing may unwind into GLib.
    }
  }
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  // A local copy keeps the state alive even if the callback destroys the item and GLib frees the
  // holder behind data.
  SharedPtr s = *static_cast<SharedPtr*>(data);
  std::string name = method;
  gint32 x = 0, y = 0;
  // Scroll carries other argument types, so it must stay out of this unpacking; it gets a reply
  // and no further action.
  if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") g_variant_get(params, "(ii)", &x, &y);
  // The reply goes out first so a slow callback does not keep the tray host waiting. It also gives
  // up the invocation, which is why the arguments are read before it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate")
    call_back(s, [&](Callbacks& c) -> std::function<void()> {
      if (!c.activate) return {};
      return [f = c.activate, x, y] { f(x, y); };
    });
  else if (name == "SecondaryActivate")
    call_back(s, [&](Callbacks& c) -> std::function<void()> {
      if (!c.secondary_activate) return {};
      return [f = c.secondary_activate, x, y] { f(x, y); };
    });
  else if (name == "ContextMenu")
    call_back(s, [&](Callbacks& c) -> std::function<void()> {
      if (!c.context_menu) return {};
      return [f = c.context_menu, x, y] { f(x, y); };
    });
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
  SharedPtr s = *static_cast<SharedPtr*>(data);
  std::lock_guard lock(s->mutex);
  std::string p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s->id.c_str());
  if (p == "Title") return g_variant_new_string(s->tooltip.c_str());
  if (p == "Status") return g_variant_new_string(s->passive ? "Passive" : "Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmap_variant(s->icon);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_variant(std::nullopt);
  if (p == "ToolTip") {
    // The text fills the title slot; the icon name, pictures and body stay empty.
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(std::nullopt), s->tooltip.c_str(), "");
  }
  // False tells the host that Activate is handled, so a primary click need not open the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // the icon, overlay and movie names: none
}

// There is no setter because the interface declares each property read-only.
const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {}};

// A null destination broadcasts the signal, and a floating params is consumed by the call. Callers
// store the new value before emitting, since a host may answer the signal by reading the property
// at once.
void emit(const SharedPtr& s, const char* signal, GVariant* params = nullptr) {
  g_dbus_connection_emit_signal(s->conn, nullptr, kItemPath, kItemInterface, signal, params, nullptr);
}

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  SharedPtr s = *static_cast<SharedPtr*>(data);
  const char* key = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kv-key"));
  if (!key) return;
  // The key string belongs to the menu item; the copy stays valid if the callback replaces the
  // menu.
  std::string k = key;
  call_back(s, [&](Callbacks& c) -> std::function<void()> {
    if (!c.menu_clicked) return {};
    return [f = c.menu_clicked, k] { f(k); };
  });
}

// Serves both new items and updates in place. A separator returns early, as it has no label,
// enabled flag or check mark.
void apply_entry(DbusmenuMenuitem* item, const MenuEntry& e) {
  if (e.type == MenuEntry::Type::Separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, escape_label(e.label).c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
  if (e.type == MenuEntry::Type::Check) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(
        item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        e.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
}

// Dispatch context only.
void build_menu(const SharedPtr& s, const std::vector<MenuEntry>& entries) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  s->menu_items.clear();
  for (const auto& e : entries) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    apply_entry(item, e);
    if (e.type != MenuEntry::Type::Separator) {
      g_object_set_data_full(G_OBJECT(item), "kv-key", g_strdup(e.key.c_str()), g_free);
      g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                            new SharedPtr(s), delete_holder_closure, GConnectFlags(0));
      // With duplicate keys the last item wins this slot, so updates reach only that one, while
      // clicks on either still report the key.
      s->menu_items[e.key] = item;
    }
    dbusmenu_menuitem_child_append(root, item);
    // The root took its own reference on append, so dropping ours leaves the item owned by the
    // tree alone.
    g_object_unref(item);
  }
  // The server switches to the new tree before our reference to the old root is dropped. The
  // s->root pointer keeps a reference of its own, released on the next rebuild or in the
  // destructor.
  dbusmenu_server_set_root(s->server, root);
  if (s->root) g_object_unref(s->root);
  s->root = root;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  SharedPtr s = *static_cast<SharedPtr*>(data);
  bool fire;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return;
    if (s->in_flight) {
      // The registration running now decides; it re-adds when it fails.
      s->appeared_in_flight = true;
      fire = false;
    } else {
      // After an earlier report, only a different owner fires: a watcher going from :1.20 to :1.50
      // has lost the item. The first report fires only if a registration was tried and does not
      // stand, so the usual first sighting, before register_item is called, stays silent.
      fire = s->watcher_known ? s->watcher_owner != owner : (s->attempted && !s->registered);
    }
    s->watcher_known = true;
    s->watcher_owner = owner;
  }
  // This must stay outside the block above, because call_back locks the same mutex.
  if (fire) call_back(s, [](Callbacks& c) -> std::function<void()> { return c.watcher_appeared; });
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  SharedPtr s = *static_cast<SharedPtr*>(data);
  std::lock_guard lock(s->mutex);
  s->watcher_known = true;
  // The empty owner differs from the name of whichever watcher comes next, so its arrival will
  // fire the callback.
  s->watcher_owner.clear();
  s->registered = false;
}

struct InvokeWait {
  const std::function<void()>* fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_invoke_wait(gpointer data) {
  auto* w = static_cast<InvokeWait*>(data);
  (*w->fn)();
  // Notifying under the lock matters: the InvokeWait sits on the waiter's stack and may be gone as
  // soon as the waiter can take the mutex and see done.
  std::lock_guard lock(w->mutex);
  w->done = true;
  w->cv.notify_all();
  return G_SOURCE_REMOVE;
}

// Does not wait for fn. If the calling thread already owns the context, GLib runs it right away;
// otherwise it is queued for the owner. The boxed copy is deleted by the notifier after the run.
void post_to(GMainContext* ctx, std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

namespace {
bool request_and_register(const std::shared_ptr<Shared>& s, int timeout_ms);
}  // namespace

// Returns only when fn has finished. If the context is free or already owned by this thread, fn
// runs here with the context as thread default, so GLib delivers the callbacks registered inside
// fn to it. Otherwise the owning thread runs fn while this one blocks, so the caller must not hold
// a lock that the owner needs.
void run_in_context(GMainContext* ctx, const std::function<void()>& fn) {
  if (g_main_context_acquire(ctx)) {
    g_main_context_push_thread_default(ctx);
    fn();
    g_main_context_pop_thread_default(ctx);
    g_main_context_release(ctx);
    return;
  }
  InvokeWait wait;
  wait.fn = &fn;
  g_main_context_invoke(ctx, run_invoke_wait, &wait);
  std::unique_lock lock(wait.mutex);
  wait.cv.wait(lock, [&] { return wait.done; });
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GMainContext* dispatch, const std::string& id,
                                                                       std::vector<MenuEntry> menu,
                                                                       Callbacks callbacks) {
  auto s = std::make_shared<Shared>();
  s->dispatch = dispatch;
  s->id = id;
  s->callbacks = std::move(callbacks);
  s->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++g_counter);

  std::string failure;
  run_in_context(dispatch, [&] {
    GError* err = nullptr;
    s->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!s->conn) {
      failure = err ? err->message : "no session bus";
      g_clear_error(&err);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    s->registration = g_dbus_connection_register_object(s->conn, kItemPath, info->interfaces[0], &kVtable,
                                                        new SharedPtr(s), delete_holder, &err);
    g_dbus_node_info_unref(info);
    if (s->registration == 0) {
      failure = err ? err->message : "cannot export the tray item";
      g_clear_error(&err);
      return;
    }
    s->server = dbusmenu_server_new(kMenuPath);
    build_menu(s, menu);
    // The watch reports the current state once even when nothing changes, and that first report is
    // what sets watcher_known.
    s->watch = g_bus_watch_name_on_connection(s->conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                              on_watcher_vanished, new SharedPtr(s), delete_holder);
  });
  auto impl = std::make_unique<Impl>();
  impl->shared = s;
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(impl)));
  if (!failure.empty()) return fail(std::move(failure));  // the item's destructor undoes what was made
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  SharedPtr s = impl_->shared;
  {
    std::lock_guard lock(s->mutex);
    // Set before the teardown, so callbacks already queued see it and do nothing. The lock is
    // released before run_in_context, whose target thread may need it.
    s->closed = true;
  }
  run_in_context(s->dispatch, [&] {
    if (s->watch) g_bus_unwatch_name(s->watch);
    if (s->registration) g_dbus_connection_unregister_object(s->conn, s->registration);
    if (s->server) g_object_unref(s->server);
    if (s->root) g_object_unref(s->root);
    // A set_menu still queued finds no server and skips its rebuild; with the map cleared, a
    // queued entry update finds no item.
    s->server = nullptr;
    s->root = nullptr;
    s->menu_items.clear();
  });
  if (s->conn) {
    bool owned;
    {
      std::lock_guard lock(s->mutex);
      // The connection is the process-wide shared one and can outlive the item, so the name has to
      // be given back explicitly. The call asks for no reply, which keeps destruction from waiting
      // on the bus.
      owned = s->attempted;
    }
    if (owned)
      g_dbus_connection_call(s->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", s->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             -1, nullptr, nullptr, nullptr);
    g_object_unref(s->conn);
    s->conn = nullptr;
  }
}

bool StatusNotifierItem::register_item(int timeout_ms) {
  SharedPtr s = impl_->shared;
  {
    std::lock_guard lock(s->mutex);
    s->attempted = true;
    s->in_flight = true;
    s->appeared_in_flight = false;
  }
  // Runs without the mutex, so the context's thread can answer property reads while the watcher
  // handles the request. It makes two bus calls, each with its own timeout_ms, so the wait can
  // reach twice that value.
  bool ok = request_and_register(s, timeout_ms);
  bool readd;
  {
    std::lock_guard lock(s->mutex);
    s->in_flight = false;
    s->registered = ok;
    // A watcher that appeared during the call was only noted. If the call then failed, that report
    // would be lost, so it is delivered now on the context; after a success it is not needed.
    readd = !ok && s->appeared_in_flight && !s->closed;
  }
  if (readd)
    post_to(s->dispatch,
            [s] { call_back(s, [](Callbacks& c) -> std::function<void()> { return c.watcher_appeared; }); });
  return ok;
}

namespace {
// A call to the bus daemon that answers one number (RequestName, ReleaseName); none on failure.
std::optional<guint32> call_bus_daemon(GDBusConnection* conn, const char* method, GVariant* params, int timeout_ms) {
  GError* err = nullptr;
  // GDBus checks the reply against (u) and turns any other shape into an error, so the unpacking
  // below can rely on one number.
  GVariant* reply =
      g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return std::nullopt;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code;
}

bool request_and_register(const std::shared_ptr<Shared>& s, int timeout_ms) {
  auto code = call_bus_daemon(s->conn, "RequestName", g_variant_new("(su)", s->bus_name.c_str(), 4u /* do not queue */),
                              timeout_ms);
  // A name held by another connection answers 3 and is refused. Code 4 matters for retries: the
  // name stays ours when the watcher call below fails, so the next attempt finds it already owned.
  if (!code || (*code != 1 && *code != 4)) return false;  // neither primary owner nor already owner
  GError* err = nullptr;
  // Without auto-start the call fails when no watcher is running instead of launching one;
  // on_watcher_appeared covers a watcher that comes later.
  GVariant* reply = g_dbus_connection_call_sync(s->conn, kWatcherName, kWatcherPath, kWatcherInterface,
                                                "RegisterStatusNotifierItem", g_variant_new("(s)", s->bus_name.c_str()),
                                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &err);
  bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&err);
  return ok;
}
}  // namespace

// The protocol has no unregister call: the watcher drops an item when its bus name goes away.
bool StatusNotifierItem::unregister_item(int timeout_ms) {
  SharedPtr s = impl_->shared;
  auto code = call_bus_daemon(s->conn, "ReleaseName", g_variant_new("(s)", s->bus_name.c_str()), timeout_ms);
  if (!code) return false;
  std::lock_guard lock(s->mutex);
  s->registered = false;
  // Code 1 means released. Any other answer returns false although registered is already cleared;
  // with no answer at all, the flag keeps its value.
  return *code == 1;
}

void StatusNotifierItem::set_tooltip(const std::string& text) {
  SharedPtr s = impl_->shared;
  {
    std::lock_guard lock(s->mutex);
    s->tooltip = text;
  }
  // Two signals, because the same text backs both the Title and the ToolTip property.
  emit(s, "NewTitle");
  emit(s, "NewToolTip");
}

void StatusNotifierItem::set_icon(std::optional<Pixmap> icon) {
  SharedPtr s = impl_->shared;
  {
    std::lock_guard lock(s->mutex);
    s->icon = std::move(icon);
  }
  emit(s, "NewIcon");
}

void StatusNotifierItem::set_passive(bool passive) {
  SharedPtr s = impl_->shared;
  {
    std::lock_guard lock(s->mutex);
    s->passive = passive;
  }
  // Unlike the other signals sent here, NewStatus carries the new value itself.
  emit(s, "NewStatus", g_variant_new("(s)", passive ? "Passive" : "Active"));
}

void StatusNotifierItem::set_menu(std::vector<MenuEntry> menu) {
  SharedPtr s = impl_->shared;
  // Captures the shared state rather than this, so the queued work may outlive the item.
  post_to(s->dispatch, [s, menu = std::move(menu)] {
    if (s->server) build_menu(s, menu);
  });
}

void StatusNotifierItem::update_menu_entry(const MenuEntry& entry) {
  SharedPtr s = impl_->shared;
  post_to(s->dispatch, [s, entry] {
    auto it = s->menu_items.find(entry.key);
    // Changes the existing item in place, leaving the rest of the menu alone. An unknown key is
    // ignored, and separators are never in the map.
    if (it != s->menu_items.end()) apply_entry(it->second, entry);
  });
}

std::string StatusNotifierItem::bus_name() const { return impl_->shared->bus_name; }

}  // namespace plat::sni
