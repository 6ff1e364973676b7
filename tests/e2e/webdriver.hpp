// A small WebDriver client for driving an app built on our framework through WebKitWebDriver.
//
// The driver (/usr/bin/WebKitWebDriver, package webkit2gtk-driver) starts the app itself, as its
// own child, with the driver's environment. The app must run with TOLVIK_TEST_AUTOMATION=1 (the
// session sets it); it then hands its window "main" to the session as the first browsing context
// (or, when "main" does not exist yet, a fresh window "automation-<n>"; switch to "main" later
// through switch_to_window_where()).
//
//   kvtest::SessionOptions options;
//   options.binary = KV_BINARY_DIR "/Kalvora";      // absolute path of the app
//   options.args = {"--some-flag"};
//   options.env = kvtest::private_environment(dir);  // HOME and XDG_* inside a temp folder
//   auto started = kvtest::WebDriverSession::start(options);
//   if (!started) GTEST_SKIP() << started.error();  // no display or no driver
//   auto session = std::move(*started);
//   auto ready = session->wait_for("return document.readyState === 'complete'", 10000);
//   auto reply = session->execute_async(
//       "const done = arguments[arguments.length - 1];"
//       "window.__KV__.invoke('plugin:tolvik|info').then(done, (e) => done({error: e}));");
//
// Run it under a display: the tests run inside `dbus-run-session -- xvfb-run -a`. A session ends
// (the driver closes the app's windows and stops the app) when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace kvtest {

using Json = nlohmann::json;

struct SessionOptions {
  std::string driver = "/usr/bin/WebKitWebDriver";
  std::string binary;                                    // the app, absolute path
  std::vector<std::string> args;                         // the app's arguments
  std::vector<std::pair<std::string, std::string>> env;  // added to the environment of driver and app
  int start_timeout_ms = 20000;
  int script_timeout_ms = 15000;
};

// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and
// TMPDIR pointing into dir (created, mode 0700).
std::vector<std::pair<std::string, std::string>> private_environment(const std::string& dir);

// A fresh private folder under /tmp; removed by the caller.
std::string make_temp_dir(const std::string& prefix);

// The error of a WebDriver command: its "error" code and "message".
struct DriverError {
  std::string code;
  std::string message;
};

class WebDriverSession {
 public:
  // Starts the driver on a free loopback port and opens a session on the app, or fails with the
  // reason when there is no display, no driver or the session cannot be made.
  static plat::Result<std::unique_ptr<WebDriverSession>> start(const SessionOptions& options);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs a function body in the current browsing context; returns its value.
  std::optional<Json> execute(const std::string& script, const Json& args = Json::array());
  // Same, but the body answers through its last argument (a callback).
  std::optional<Json> execute_async(const std::string& script, const Json& args = Json::array());
  // Polls the body (which returns a boolean) every 50 ms until true or the timeout.
  bool wait_for(const std::string& script, int timeout_ms);

  bool navigate(const std::string& url);
  std::optional<std::string> current_url();
  std::optional<std::string> title();
  std::vector<std::string> window_handles();
  bool switch_to_window(const std::string& handle);
  // Switches to the first window for which the script (a function body) returns true; tries
  // again every 50 ms until the timeout, as a page may still be loading when a session starts.
  bool switch_to_window_where(const std::string& script, int timeout_ms = 10000);
  // Asks the app for a fresh browsing context (a blank window of the automation); its handle.
  std::optional<std::string> new_window();

  // The last command's error, when it failed.
  const std::optional<DriverError>& last_error() const { return last_error_; }
  pid_t driver_pid() const { return driver_pid_; }

 private:
  WebDriverSession() = default;
  std::optional<Json> command(const std::string& method, const std::string& path, const Json& body);

  struct Http;
  std::unique_ptr<Http> http_;
  pid_t driver_pid_ = -1;
  std::string session_id_;
  std::optional<DriverError> last_error_;
};

}  // namespace kvtest
