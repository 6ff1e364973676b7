/*
 * Plays the desktop's StatusNotifierWatcher on the session bus and also acts as the tray host that
 * reads and clicks the registered items. A background thread runs the main loop in which the bus
 * callbacks arrive; own() and release() do their registration work there and wait for it. Incoming
 * registrations fill a list under a mutex, a name watch takes an item out when its owner leaves
 * the bus, and tests wait on that list. The queries to an item are blocking calls made from the
 * test's own thread over the same connection.
 */
#include "tests/fakes/sni_watcher/fake_watcher.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace kv_test {

namespace {
// GDBus checks incoming calls against this description before a handler runs, so a member missing
// here cannot be reached. own() registers interfaces[0], so the watcher interface has to stay
// first.
const char* const kXml = R"XML(<node>
<interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface>
</node>)XML";
}  // namespace

// The mutex guards acquired, register_delay, items and watches, which callers share with the loop
// thread. registration and owner_id are touched only by functions run through in_loop().
struct FakeWatcher::State {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint registration = 0;
  guint owner_id = 0;

  std::mutex mutex;
  std::condition_variable cv;
  bool acquired = false;
  std::chrono::milliseconds register_delay{0};
  std::vector<std::string> items;
  std::map<std::string, guint> watches;

  // Runs fn on the loop thread and returns when it has finished. GDBus calls back in the
  // thread-default context of the thread that registers, so registrations have to be made this
  // way. The caller must not hold the mutex, because fn may take it.
  template <typename F>
  void in_loop(F fn) {
    struct Box {
      explicit Box(F f) : fn(std::move(f)) {}
      F fn;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } box(std::move(fn));
    g_main_context_invoke(
        ctx,
        [](gpointer data) -> gboolean {
          auto* b = static_cast<Box*>(data);
          b->fn();
          // Setting done and notifying under one lock keeps the waiter from returning, and so
          // destroying the box on its stack, between the two.
          std::lock_guard l(b->m);
          b->done = true;
          b->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &box);
    std::unique_lock l(box.m);
    box.cv.wait(l, [&] { return box.done; });
  }
};

namespace {

void forget(FakeWatcher::State* s, const std::string& service) {
  std::lock_guard l(s->mutex);
  s->items.erase(std::remove(s->items.begin(), s->items.end(), service), s->items.end());
  auto it = s->watches.find(service);
  if (it != s->watches.end()) {
    g_bus_unwatch_name(it->second);
    s->watches.erase(it);
  }
  s->cv.notify_all();
}

void on_item_vanished(GDBusConnection*, const gchar* name, gpointer data) {
  forget(static_cast<FakeWatcher::State*>(data), name);
}

void register_item(FakeWatcher::State* s, GDBusConnection* conn, const std::string& name) {
  {
    std::lock_guard l(s->mutex);
    // A repeated registration is neither listed nor watched twice, but its signal still goes out.
    if (std::find(s->items.begin(), s->items.end(), name) == s->items.end()) {
      s->items.push_back(name);
      s->watches[name] = g_bus_watch_name_on_connection(conn, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                        on_item_vanished, s, nullptr);
    }
    s->cv.notify_all();
  }
  g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
}

// A registration answered later, as a busy tray host would.
struct LateRegistration {
  FakeWatcher::State* s;
  GDBusConnection* conn;
  std::string name;
  GDBusMethodInvocation* invocation;
};

// Runs on the loop thread, as its source is attached to s->ctx. The item is listed before the
// reply goes out, and removing the source frees data through the destroy function given in
// on_method().
gboolean finish_late_registration(gpointer data) {
  auto* late = static_cast<LateRegistration*>(data);
  register_item(late->s, late->conn, late->name);
  g_dbus_method_invocation_return_value(late->invocation, nullptr);
  return G_SOURCE_REMOVE;
}

void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<FakeWatcher::State*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // A client may pass an object path instead of a bus name, and then the sender's name stands
    // for it: "/StatusNotifierItem" from ":1.42" is stored as ":1.42".
    std::string name = service[0] == '/' ? sender : service;
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(s->mutex);
      delay = s->register_delay;
    }
    if (delay.count() > 0) {
      GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
      g_source_set_callback(source, finish_late_registration, new LateRegistration{s, conn, name, invocation},
                            [](gpointer late) { delete static_cast<LateRegistration*>(late); });
      g_source_attach(source, s->ctx);
      // The context keeps its own reference to the source. The return below skips the reply, which
      // the timer sends later.
      g_source_unref(source);
      return;
    }
    register_item(s, conn, name);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto* s = static_cast<FakeWatcher::State*>(data);
  std::string p = name;
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  GVariantBuilder b;
  // Naming the type up front makes an empty list a valid "as" value.
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard l(s->mutex);
  for (auto& i : s->items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_method, on_property, nullptr, {}};

void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* s = static_cast<FakeWatcher::State*>(data);
  std::lock_guard l(s->mutex);
  s->acquired = true;
  s->cv.notify_all();
}

// Blocks for up to 2 s and returns null on an error, a timeout or a reply that does not match
// reply_type; a null reply_type accepts any. The caller must unref the result. NO_AUTO_START keeps
// the bus from launching an absent service.
GVariant* call(FakeWatcher::State* s, const std::string& service, const char* path, const char* iface,
               const char* method, GVariant* params, const char* reply_type) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(s->conn, service.c_str(), path, iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  if (err && g_getenv("KV_DEBUG")) fprintf(stderr, "call %s: %s\n", method, err->message);
  g_clear_error(&err);
  return r;
}

GVariant* get_property(FakeWatcher::State* s, const std::string& service, const char* name) {
  GVariant* r = call(s, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!r) return nullptr;
  GVariant* v = nullptr;
  // The inner value gets its own reference, so the wrapper can go and the caller must unref what
  // is returned.
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

}  // namespace

FakeWatcher::FakeWatcher() : state_(new State) {
  state_->ctx = g_main_context_new();
  state_->loop = g_main_loop_new(state_->ctx, FALSE);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A private connection, apart from the one g_bus_get_sync() shares within a process, so the
  // watcher is a separate bus client even if the item lives in the same program. When it fails,
  // own() returns false.
  state_->conn =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  g_free(address);
  state_->info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  state_->thread = std::thread([s = state_] {
    g_main_context_push_thread_default(s->ctx);
    g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->ctx);
  });
}

FakeWatcher::~FakeWatcher() {
  // The order is fixed: release() needs a running loop, and waiting for it also ensures that
  // g_main_loop_run() has begun, so the quit cannot come too early and be lost. The state is freed
  // only after the thread has ended.
  release();
  g_main_loop_quit(state_->loop);
  state_->thread.join();
  if (state_->conn) g_object_unref(state_->conn);
  g_dbus_node_info_unref(state_->info);
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->ctx);
  delete state_;
}

bool FakeWatcher::own(std::chrono::milliseconds timeout) {
  State* s = state_;
  if (!s->conn) return false;
  // The object is registered before the name is requested, so whoever sees the name appear finds
  // the object behind it.
  s->in_loop([s] {
    s->registration = g_dbus_connection_register_object(s->conn, "/StatusNotifierWatcher", s->info->interfaces[0],
                                                        &kVtable, s, nullptr, nullptr);
    s->owner_id = g_bus_own_name_on_connection(s->conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                               on_acquired, nullptr, s, nullptr);
  });
  std::unique_lock l(s->mutex);
  return s->cv.wait_for(l, timeout, [&] { return s->acquired; });
}

void FakeWatcher::set_register_delay(std::chrono::milliseconds delay) {
  std::lock_guard l(state_->mutex);
  state_->register_delay = delay;
}

void FakeWatcher::release() {
  State* s = state_;
  // With the ids back at 0 a second release() has nothing to undo, and with acquired reset the
  // next own() waits for the name anew.
  s->in_loop([s] {
    if (s->owner_id) g_bus_unown_name(s->owner_id);
    if (s->registration) g_dbus_connection_unregister_object(s->conn, s->registration);
    s->owner_id = 0;
    s->registration = 0;
    std::lock_guard l(s->mutex);
    s->acquired = false;
    for (auto& [name, id] : s->watches) g_bus_unwatch_name(id);
    s->watches.clear();
    s->items.clear();
  });
  // Make sure the bus has seen the name go before anyone waits for it to come back.
  if (s->conn) g_dbus_connection_flush_sync(s->conn, nullptr, nullptr);
}

std::vector<std::string> FakeWatcher::items() {
  std::lock_guard l(state_->mutex);
  return state_->items;
}

// Waits for exactly n items, not at least n, so 0 waits until the last one has gone.
bool FakeWatcher::wait_for_items(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(state_->mutex);
  return state_->cv.wait_for(l, timeout, [&] { return state_->items.size() == n; });
}

// Fits item methods that take two coordinates, such as Activate. True means that the item replied
// without an error.
bool FakeWatcher::call_item(const std::string& service, const char* method, int x, int y) {
  GVariant* r = call(state_, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                     g_variant_new("(ii)", x, y), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

std::optional<std::string> FakeWatcher::string_property(const std::string& service, const char* name) {
  GVariant* v = get_property(state_, service, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

std::optional<std::string> FakeWatcher::tooltip_title(const std::string& service) {
  GVariant* v = get_property(state_, service, "ToolTip");
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  // The tooltip holds icon name, pixmaps, title and text in that order, so the title is child 2.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    GVariant* title = g_variant_get_child_value(v, 2);
    out = g_variant_get_string(title, nullptr);
    g_variant_unref(title);
  }
  g_variant_unref(v);
  return out;
}

std::optional<std::string> FakeWatcher::menu_path(const std::string& service) {
  return string_property(service, "Menu");
}

std::vector<MenuNode> FakeWatcher::menu(const std::string& service) {
  std::vector<MenuNode> out;
  auto path = menu_path(service);
  if (!path) return out;
  const gchar* none[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for the whole tree and the empty name list for all
  // properties. The reply is a revision number and the root node, whose third member holds its
  // children.
  GVariant* r = call(state_, service, path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  // Only the root's direct entries are returned; deeper submenus are not walked.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuNode node;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &node.id, &props, nullptr);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    // A property that is absent or of another type leaves its field in node as it was.
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) node.label = text;
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) node.type = text;
    if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) node.toggle_type = text;
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) node.enabled = enabled;
    g_variant_dict_lookup(&dict, "toggle-state", "i", &node.toggle_state);
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(node);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

bool FakeWatcher::click_menu(const std::string& service, int id) {
  auto path = menu_path(service);
  if (!path) return false;
  // The arguments are entry id, event name, event data and timestamp.
  GVariant* r = call(state_, service, path->c_str(), "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace kv_test
