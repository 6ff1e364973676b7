// Programs started for the user (the browser for a link, the software manager) get the user's
// environment, not the settings this process made for itself. Each case runs in its own process
// (ctest), so the environment changes stay there.
#include "platform/desktop.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "kv-desktop-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

void write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program that writes its arguments and environment to out, whole or not at all.
fs::path recorder(const fs::path& dir, const fs::path& out) {
  fs::path script = dir / "record.sh";
  write(script,
        "#!/bin/sh\n{ echo \"args: $*\"; env; } > '" + out.string() + ".part' && mv '" + out.string() + ".part' '" +
            out.string() + "'\n",
        fs::perms(0755));
  return script;
}

// The desktop's application and default-handler folders all inside dir.
void desktop_of_its_own(const fs::path& dir) {
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "no-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "no-config").c_str(), 1);
}

// What the recorder saw once it ran: its arguments, the user's own variables and none of ours.
void expect_started_as_the_user_has_it(const fs::path& out, const std::string& args) {
  ASSERT_TRUE(kvtest::eventually([&] { return fs::exists(out); }));
  const std::string seen = read(out);
  EXPECT_NE(seen.find("args: " + args + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nKV_USERS_OWN=kept\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("KV_OURS_ONLY"), std::string::npos) << seen;
}

TEST(Desktop, ASoftwareManagerStartsWithoutWhatWeSetForOurselves) {
  Scratch s;
  const fs::path out = s.dir / "seen";
  ::setenv("KV_USERS_OWN", "kept", 1);
  plat::set_own_environment("KV_OURS_ONLY", "1");
  EXPECT_STREQ(std::getenv("KV_OURS_ONLY"), "1");  // this process does use it

  auto started = plat::start_desktop_program({recorder(s.dir, out).string(), "--mode=installed"});
  ASSERT_TRUE(started.ok()) << started.error();
  expect_started_as_the_user_has_it(out, "--mode=installed");

  EXPECT_FALSE(plat::start_desktop_program({(s.dir / "missing").string()}).ok());
}

// The link goes to the handler the user's desktop names for https, through the desktop's own
// launcher, and that handler runs without our settings too.
TEST(Desktop, TheBrowserForALinkStartsWithoutWhatWeSetForOurselves) {
  Scratch s;
  const fs::path out = s.dir / "seen";
  const fs::path script = recorder(s.dir, out);
  desktop_of_its_own(s.dir);
  write(s.dir / "data/applications/kv-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/https;\n");
  write(s.dir / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=kv-test-browser.desktop\n");
  ::setenv("KV_USERS_OWN", "kept", 1);
  plat::set_own_environment("KV_OURS_ONLY", "1");

  auto opened = plat::open_with_desktop("https://example.test/a?b=1");
  ASSERT_TRUE(opened.ok()) << opened.error();
  expect_started_as_the_user_has_it(out, "https://example.test/a?b=1");
}

TEST(Desktop, ALinkNoProgramOpensIsAnError) {
  Scratch s;
  desktop_of_its_own(s.dir);
  auto opened = plat::open_with_desktop("kv-no-such-scheme://x");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().empty());
}

// A notification server on a private session bus: it records what each notification says.
class NotificationServer {
 public:
  NotificationServer() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // points this process's session bus at the private one
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return named_ != 0; });
  }
  ~NotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
    // libnotify keeps its connection for the process, and letting the bus object go would wait
    // 30 s for that connection to end: the daemon is stopped and the object left to the exit.
    g_test_dbus_stop(bus_);
  }

  std::vector<std::vector<std::string>> shown() {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  static constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
      <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/></method>
  </interface></node>)";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* server = static_cast<NotificationServer*>(self);
    const std::string name = method;
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kv", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard lock(server->m_);
        server->shown_.push_back({app, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, as a separate server process would have.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
    guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    {
      std::lock_guard lock(m_);
      named_ = 1;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  GTestDBus* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int named_ = 0;
  std::vector<std::vector<std::string>> shown_;
};

TEST(Desktop, ANotificationReachesTheDesktopsServer) {
  NotificationServer server;
  auto first = plat::show_notification("Kalvora", "Battery at 80%", "Unplug to spare the battery");
  ASSERT_TRUE(first.ok()) << first.error();
  // The name given first stays the sender's for the process.
  ASSERT_TRUE(plat::show_notification("Other", "Second", "").ok());
  const std::vector<std::vector<std::string>> expected = {
      {"Kalvora", "Battery at 80%", "Unplug to spare the battery"},
      {"Kalvora", "Second", ""},
  };
  EXPECT_EQ(server.shown(), expected);
}

TEST(Desktop, NoNotificationServerIsAnError) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  auto shown = plat::show_notification("Kalvora", "t", "b");
  EXPECT_FALSE(shown.ok());
  if (!shown.ok()) {
    EXPECT_FALSE(shown.error().empty());
  }
  g_test_dbus_stop(bus);  // as in ~NotificationServer
}

}  // namespace
