/*
 * Makes one blocking property read from logind over the system bus and turns every failure along
 * the way into false.
 */
#include "platform/login_session.hpp"

#include <gio/gio.h>

namespace plat {

bool system_shutting_down() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Properties.Get wraps the value in a variant, hence the "(v)" reply type; the timeout is in
  // milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Manager", "PreparingForShutdown"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  bool shutting = false;
  if (reply != nullptr) {
    GVariant* inner = nullptr;
    // This hands out a separate reference to the inner value, so inner and reply each need their
    // own unref.
    g_variant_get(reply, "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) {
      shutting = g_variant_get_boolean(inner);
    }
    if (inner != nullptr) g_variant_unref(inner);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return shutting;
}

}  // namespace plat
