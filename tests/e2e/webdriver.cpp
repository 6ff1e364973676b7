/*
 * Starts WebKitWebDriver as a child process and speaks the WebDriver protocol to it over loopback
 * HTTP. start() picks a port, waits for the driver to listen and opens a session; the methods
 * after it build a path from that session's id and go through command(), which turns an answer
 * into a JSON value or into last_error_. The polling helpers repeat such calls until a script
 * returns true. The destructor ends the session first, then the driver, then whatever processes
 * the driver had started.
 */
#include "webdriver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "platform/process.hpp"
#include "tests/support/private_home.hpp"

namespace kvtest {
namespace {

// Binds to port 0 so that the kernel picks a free port, then reads it back. The socket is closed
// before returning, so another process can take the port in between; start() covers that by trying
// again. Returns -1 on failure.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

// Defined here so that the header needs no httplib; code that destroys the session's http_ must
// see this full type.
struct WebDriverSession::Http {
  explicit Http(int port) : client("127.0.0.1", port) {}
  httplib::Client client;
};

// mkdtemp() overwrites the X characters in place, so it needs a writable, NUL-terminated copy. An
// empty string means that no folder was made.
std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  return buf.data();
}

std::vector<std::pair<std::string, std::string>> private_environment(const std::string& dir) {
  return private_folders(dir, {{"HOME", "home"},
                               {"XDG_CONFIG_HOME", "home/.config"},
                               {"XDG_DATA_HOME", "home/.local/share"},
                               {"XDG_CACHE_HOME", "home/.cache"},
                               {"XDG_STATE_HOME", "home/.local/state"},
                               {"XDG_RUNTIME_DIR", "run"},
                               {"TMPDIR", "tmp"}});
}

plat::Result<std::unique_ptr<WebDriverSession>> WebDriverSession::start(const SessionOptions& options) {
  auto fail = [](std::string text) -> plat::Result<std::unique_ptr<WebDriverSession>> {
    return plat::fail(std::move(text));
  };
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no display (run under xvfb-run)");
  if (::access(options.driver.c_str(), X_OK) != 0) return fail("no WebDriver at " + options.driver);
  if (options.binary.empty() || ::access(options.binary.c_str(), X_OK) != 0)
    return fail("no app binary at " + options.binary);

  std::unique_ptr<WebDriverSession> session(new WebDriverSession());
  // Only a driver that never came up leads to another attempt, on a new port. A failed spawn or a
  // refused session returns at once, since another port would not help.
  for (int attempt = 0; attempt < 3 && session->session_id_.empty(); ++attempt) {
    int port = free_loopback_port();
    if (port <= 0) return fail("no free loopback port");
    plat::SpawnOptions spawn;
    spawn.env = options.env;
    spawn.env.emplace_back("TOLVIK_TEST_AUTOMATION", "1");
    spawn.quiet = std::getenv("KV_WEBDRIVER_VERBOSE") == nullptr;
    auto driver = plat::spawn_process({options.driver, "--host=127.0.0.1", "--port=" + std::to_string(port)}, spawn);
    if (!driver.ok()) return fail(driver.error);
    session->driver_pid_ = driver.pid;
    session->http_ = std::make_unique<Http>(port);
    // The answer to the session request comes after the app has started, hence the long limit. It
    // stays in force for later commands until the destructor shortens it.
    session->http_->client.set_read_timeout(std::chrono::milliseconds(options.start_timeout_ms));
    session->http_->client.set_connection_timeout(std::chrono::milliseconds(500));

    // The driver needs a moment to listen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto res = session->http_->client.Get("/status"); res && res->status == 200) {
        up = true;
        break;
      }
      if (plat::wait_for_pid_exit(driver.pid, 0)) break;  // died: the port was taken
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
      plat::kill_process(driver.pid, SIGKILL);
      plat::wait_process(driver.pid, 5000);
      // The process is reaped and its pid may be reused, so the destructor must not signal it.
      session->driver_pid_ = -1;
      continue;
    }
    Json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", options.binary}, {"args", options.args}}}}}}}};
    auto created = session->command("POST", "/session", caps);
    // Returning here destroys the session object, whose destructor stops the driver. No session id
    // is set yet, so it sends no DELETE.
    if (!created || !created->contains("sessionId")) {
      std::string why = session->last_error_ ? session->last_error_->message : "no answer";
      return fail("cannot create a WebDriver session: " + why);
    }
    session->session_id_ = (*created)["sessionId"].get<std::string>();
  }
  if (session->session_id_.empty()) return fail("WebKitWebDriver did not start");
  // The default of 15 s lies below the 20 s read timeout, so a stuck async script ends with the
  // driver's own error before the HTTP client gives up.
  session->command("POST", "/session/" + session->session_id_ + "/timeouts", {{"script", options.script_timeout_ms}});
  return session;
}

// The descendants are collected before anything is stopped: once the driver is gone, its children
// get another parent and can no longer be found through its pid.
WebDriverSession::~WebDriverSession() {
  // The app and its web processes must not outlive the session.
  std::vector<pid_t> children = driver_pid_ > 0 ? plat::descendant_processes(driver_pid_) : std::vector<pid_t>{};
  if (!session_id_.empty() && http_) {
    // Bounds the shutdown, so an app that hangs on closing cannot hold the test up for the full
    // start timeout.
    http_->client.set_read_timeout(std::chrono::seconds(10));
    command("DELETE", "/session/" + session_id_, nullptr);
  }
  if (driver_pid_ > 0) {
    plat::kill_process(driver_pid_, SIGTERM);
    if (plat::wait_process(driver_pid_, 5000).kind == plat::ExitStatus::Kind::TimedOut) {
      plat::kill_process(driver_pid_, SIGKILL);
      plat::wait_process(driver_pid_, 5000);
    }
  }
  // Signals them all before waiting for any, so they shut down side by side. Those still alive
  // after their wait are killed.
  for (pid_t pid : children) plat::kill_process(pid, SIGTERM);
  for (pid_t pid : children) {
    if (!plat::wait_for_pid_exit(pid, 5000)) plat::kill_process(pid, SIGKILL);
  }
}

// Clears last_error_ first, so the error belongs to the latest command alone. A JSON null in the
// answer is still success: the optional then holds null, and that is what lets navigate() test
// has_value().
std::optional<Json> WebDriverSession::command(const std::string& method, const std::string& path, const Json& body) {
  last_error_.reset();
  httplib::Result res =
      method == "GET" ? http_->client.Get(path)
      : method == "DELETE"
          ? http_->client.Delete(path)
          : http_->client.Post(path, body.is_null() ? std::string("{}") : body.dump(), "application/json");
  if (!res) {
    last_error_ = DriverError{"transport", httplib::to_string(res.error())};
    return std::nullopt;
  }
  // Parses without exceptions; broken JSON comes back as a discarded value and is reported as a
  // protocol error with at most 200 bytes of the answer.
  Json reply = Json::parse(res->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("value")) {
    last_error_ = DriverError{"protocol", "unreadable answer: " + res->body.substr(0, 200)};
    return std::nullopt;
  }
  if (res->status != 200) {
    const Json& v = reply["value"];
    last_error_ = DriverError{v.value("error", std::string("unknown error")), v.value("message", std::string())};
    return std::nullopt;
  }
  // New Session answers {"value": {"sessionId": ..., "capabilities": ...}}.
  return reply["value"];
}

std::optional<Json> WebDriverSession::execute(const std::string& script, const Json& args) {
  return command("POST", "/session/" + session_id_ + "/execute/sync", {{"script", script}, {"args", args}});
}

std::optional<Json> WebDriverSession::execute_async(const std::string& script, const Json& args) {
  return command("POST", "/session/" + session_id_ + "/execute/async", {{"script", script}, {"args", args}});
}

// The script runs before the clock is checked, so a timeout of 0 still gives one try. Failed calls
// and non-boolean results, such as 1, count as not yet.
bool WebDriverSession::wait_for(const std::string& script, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto v = execute(script);
    if (v && v->is_boolean() && v->get<bool>()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WebDriverSession::navigate(const std::string& url) {
  return command("POST", "/session/" + session_id_ + "/url", {{"url", url}}).has_value();
}

std::optional<std::string> WebDriverSession::current_url() {
  auto v = command("GET", "/session/" + session_id_ + "/url", nullptr);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> WebDriverSession::title() {
  auto v = command("GET", "/session/" + session_id_ + "/title", nullptr);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An empty list can mean no windows or a failed command, for instance because the driver is gone.
std::vector<std::string> WebDriverSession::window_handles() {
  std::vector<std::string> out;
  auto v = command("GET", "/session/" + session_id_ + "/window/handles", nullptr);
  if (v && v->is_array())
    for (const auto& h : *v)
      if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

bool WebDriverSession::switch_to_window(const std::string& handle) {
  return command("POST", "/session/" + session_id_ + "/window", {{"handle", handle}}).has_value();
}

// Success leaves the session on the matching window. After a timeout it stays on the last window
// it could switch to, not the one it began on.
bool WebDriverSession::switch_to_window_where(const std::string& script, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (const auto& handle : window_handles()) {
      // A window can close between the listing and the switch; the next round lists them afresh.
      if (!switch_to_window(handle)) continue;
      auto v = execute(script);
      if (v && v->is_boolean() && v->get<bool>()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The session stays on its current window; callers switch with the returned handle.
std::optional<std::string> WebDriverSession::new_window() {
  auto v = command("POST", "/session/" + session_id_ + "/window/new", Json{{"type", "window"}});
  // Indexing a missing key inserts null, which is no string, so an answer without a handle ends as
  // an empty optional.
  if (!v || !v->is_object() || !(*v)["handle"].is_string()) return std::nullopt;
  return (*v)["handle"].get<std::string>();
}

}  // namespace kvtest
