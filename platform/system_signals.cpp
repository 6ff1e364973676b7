/*
 * Turns logind signals and kernel address messages into blocking calls, and reads the boot clock.
 * watch_logind gives its calling thread to a private GLib loop, whose handler runs the two
 * callbacks on that same thread. AddressChanges owns one netlink socket: open subscribes it, wait
 * sleeps on it and the destructor closes it. Since both watches block, each needs a thread of its
 * own; they share no state.
 */
#include "platform/system_signals.hpp"

#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace plat {

namespace {

// Lives on watch_logind's stack. The subscriptions keep a bare pointer to it, so it has to stay in
// place for as long as the loop can deliver signals.
struct LogindHandlers {
  std::function<void()> on_resume;
  std::function<void()> on_unlock;
  std::string session_path;
};

// Serves both subscriptions and tells them apart by signal name. It runs inside the loop, so a
// slow callback holds up the signals behind it.
void on_logind_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer data) {
  auto* handlers = static_cast<LogindHandlers*>(data);
  if (std::strcmp(signal, "PrepareForSleep") == 0) {
    // Starts as TRUE so that a signal with unexpected arguments counts as going to sleep and calls
    // nothing. logind sends true before the sleep and false after it.
    gboolean sleeping = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) handlers->on_resume();
  } else if (std::strcmp(signal, "Unlock") == 0) {
    if (handlers->session_path.empty() || handlers->session_path == path) handlers->on_unlock();
  }
}

}  // namespace

std::string watch_logind(const std::function<void()>& on_resume, const std::function<void()>& on_unlock) {
  // GDBus delivers a signal to the context that was the thread default when it was subscribed. The
  // push must therefore come before the subscriptions, or the loop below would never see them.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    std::string reason = error ? error->message : "no system bus";
    g_clear_error(&error);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return reason;
  }
  LogindHandlers handlers{on_resume, on_unlock, {}};
  // Asked before subscribing, because the Unlock subscription filters on the session's path. It
  // waits at most 5000 ms; on failure the function returns the reason and watches neither signal.
  GVariant* session = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                  "org.freedesktop.login1.Manager", "GetSessionByPID",
                                                  g_variant_new("(u)", static_cast<guint32>(::getpid())),
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (session) {
    const gchar* path = nullptr;
    // "&o" lends a pointer into the variant, so the path is copied before the unref.
    g_variant_get(session, "(&o)", &path);
    handlers.session_path = path ? path : "";
    g_variant_unref(session);
  } else {
    std::string reason = error ? error->message : "logind did not answer";
    g_clear_error(&error);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return reason;
  }
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_logind_signal,
                                     &handlers, nullptr);
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Session", "Unlock",
                                     handlers.session_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_logind_signal,
                                     &handlers, nullptr);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // Blocks here while signals are served; the steps after it undo the setup in reverse order.
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return "the logind watch ended";
}

Result<AddressChanges> AddressChanges::open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // The group mask given to bind is what subscribes the socket. nl_pid stays 0, which lets the
  // kernel choose the socket's address.
  addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may overwrite errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    return fail(error);
  }
  return AddressChanges(fd);
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
AddressChanges::AddressChanges(AddressChanges&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AddressChanges::~AddressChanges() {
  if (fd_ >= 0) ::close(fd_);
}

Status<> AddressChanges::wait() {
  // Aligned because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      // A signal handler interrupted the call; nothing was lost, so receive again.
      if (errno == EINTR) continue;
      // An overrun means changes were missed: that is a change too.
      if (errno == ENOBUFS) return kOk;
      return fail(std::string(std::strerror(errno)));
    }
    int len = static_cast<int>(n);
    // One datagram can carry several messages, and NLMSG_NEXT also lowers len. The first address
    // message ends the wait and the rest of the datagram is dropped, so one return may stand for
    // several changes. A datagram without any leads back to recv.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) return kOk;
    }
  }
}

std::chrono::nanoseconds boot_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace plat
