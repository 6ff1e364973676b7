/*
 * Shows notifications, opens links and starts programs, and keeps the names of the variables that
 * set_own_environment set. Both ways of starting a program remove those names from the child's
 * environment, so a variable has to be registered before the launch it should be kept out of.
 */
#include "platform/desktop.hpp"

#include <libnotify/notify.h>

#include <cstdlib>
#include <mutex>

#include "platform/process.hpp"

namespace plat {
namespace {

std::mutex g_own_mutex;
std::vector<std::string> g_own_names;  // under g_own_mutex

// Returns a copy, so the lock is not held while GLib or spawn_process works with the names.
std::vector<std::string> own_names() {
  std::lock_guard lock(g_own_mutex);
  return g_own_names;
}

// Held from the check for initialisation until the notification is shown, so two threads cannot
// both initialise libnotify.
std::mutex g_notify_mutex;

// What a GLib call reported, or fallback when it said nothing; err is cleared.
Failure<std::string> failure_of(GError*& err, const char* fallback) {
  // The message belongs to err, so it is copied before the error is freed.
  std::string text = err ? err->message : fallback;
  g_clear_error(&err);
  return fail(std::move(text));
}

}  // namespace

void set_own_environment(const char* name, const char* value) {
  ::setenv(name, value, 1);
  std::lock_guard lock(g_own_mutex);
  for (const auto& known : g_own_names) {
    // Setting a variable again changes its value, but its name is listed only once.
    if (known == name) return;
  }
  g_own_names.emplace_back(name);
}

void keep_own_environment_to_ourselves(GAppLaunchContext* context) {
  for (const auto& name : own_names()) g_app_launch_context_unsetenv(context, name.c_str());
}

Status<> show_notification(const std::string& app_name, const std::string& title, const std::string& body) {
  std::lock_guard lock(g_notify_mutex);
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return fail("desktop notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) return failure_of(err, "the notification could not be shown");
  return kOk;
}

Status<> open_with_desktop(const std::string& uri) {
  GError* err = nullptr;
  GAppLaunchContext* launch = g_app_launch_context_new();
  keep_own_environment_to_ourselves(launch);
  const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), launch, &err);
  g_object_unref(launch);
  if (!opened) return failure_of(err, "no application opens the link");
  return kOk;
}

Status<> start_desktop_program(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.detached = true;
  options.quiet = true;
  options.unset_env = own_names();
  auto spawned = spawn_process(argv, options);
  if (!spawned.ok()) return fail(spawned.error);
  return kOk;
}

}  // namespace plat
