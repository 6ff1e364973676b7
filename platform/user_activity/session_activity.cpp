/*
 * Asks the session bus and GSettings about idle time and held-back notifications, using blocking
 * calls. Each query gets its own reference to the bus connection and releases it before returning.
 * Errors are freed and become an empty answer, which lets a caller go on to another source.
 */
#include "platform/user_activity/session_activity.hpp"

#include <gio/gio.h>

namespace plat {

namespace {

// Applies to each call separately, so a service that hangs holds the caller for about a second.
constexpr int kCallTimeoutMs = 1000;

// Null when there is no session bus; otherwise the caller owns one reference and must drop it.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

// The reply of one method call, or null; never starts a service that is not running.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // GLib checks the reply against reply_type and reports a mismatch as an error, so callers can
  // unpack a non-null reply with the same format string.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return reply;
}

std::optional<bool> server_inhibited(GDBusConnection* bus) {
  GVariant* reply =
      call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties",
           "Get", g_variant_new("(ss)", "org.freedesktop.Notifications", "Inhibited"), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  // Get wraps the property in a variant, so "(v)" says nothing about the type inside, which is
  // checked next. The unpacked value is a reference of its own and is released separately from the
  // reply.
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> inhibited;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) inhibited = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return inhibited;
}

std::optional<bool> gnome_banners_off() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  // Looking the schema up first: GSettings aborts the process on a schema that is not installed.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE);
  if (schema == nullptr) return std::nullopt;
  // A missing key would abort the process just as a missing schema does.
  bool has_key = g_settings_schema_has_key(schema, "show-banners");
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new("org.gnome.desktop.notifications");
  bool off = !g_settings_get_boolean(settings, "show-banners");
  g_object_unref(settings);
  return off;
}

}  // namespace

std::optional<std::uint64_t> mutter_input_idle_ms() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = call(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                         "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, "(t)");
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  guint64 idle = 0;
  g_variant_get(reply, "(t)", &idle);
  g_variant_unref(reply);
  return idle;
}

std::optional<std::uint64_t> screensaver_input_idle_ms() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = call(bus, "org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
                         "GetSessionIdleTime", nullptr, "(u)");
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  guint32 idle_secs = 0;
  g_variant_get(reply, "(u)", &idle_secs);
  g_variant_unref(reply);
  // Widened before multiplying: in 32 bits the product would wrap after 4,294,967 seconds, about
  // 49 days.
  return std::uint64_t{idle_secs} * 1000;
}

std::optional<bool> notifications_inhibited() {
  std::optional<bool> server;
  if (GDBusConnection* bus = session_bus()) {
    server = server_inhibited(bus);
    g_object_unref(bus);
  }
  // Only true settles it here. After false or no answer GNOME's setting decides if it can be read,
  // and the server's answer is returned only when it cannot.
  if (server && *server) return true;
  auto banners_off = gnome_banners_off();
  if (banners_off) return *banners_off;
  return server;
}

}  // namespace plat
