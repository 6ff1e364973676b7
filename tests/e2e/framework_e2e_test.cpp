// The demo app in the real engine, driven by WebKitWebDriver: the asset scheme, the policy, the
// bridge's commands and events, and refused plugin calls.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/process.hpp"
#include "webdriver.hpp"

namespace {

using kvtest::Json;

// Gives each test its own folders, driver and app process. A machine without a display or driver
// skips the test, because start() reports both as an error.
class DemoApp : public ::testing::Test {
 protected:
  // A fatal failure or skip here keeps the test body from running, but TearDown still runs, so it
  // has to cope with an empty dir_ and a null session_.
  void SetUp() override {
    dir_ = kvtest::make_temp_dir("kv-e2e");
    ASSERT_FALSE(dir_.empty());
    kvtest::SessionOptions options;
    options.binary = FW_DEMO_BINARY;
    options.env = kvtest::private_environment(dir_);
    auto started = kvtest::WebDriverSession::start(options);
    if (!started) GTEST_SKIP() << started.error();
    session_ = std::move(*started);
    // The demo also has a window "second", and a session may begin on another browsing context, so
    // the tests pin themselves to "main" before they call anything.
    ASSERT_TRUE(session_->switch_to_window_where("return !!window.demo && window.demo.window === 'main'"));
  }
  void TearDown() override {
    // Ends the driver and the app before their folders go; a running app could still write into
    // dir_ while it is being removed.
    session_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Calls the bridge and returns {ok, value} or {ok:false, error}.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    // Both outcomes of the promise go through done, so a refused command is still a successful
    // script. An empty optional therefore means that the driver call itself failed. Undefined
    // becomes null because JSON has no undefined and the value key would otherwise vanish.
    auto v = session_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__KV__.invoke(arguments[0], arguments[1]).then("
        "  (value) => done({ok: true, value: value === undefined ? null : value}),"
        "  (error) => done({ok: false, error: error}));",
        Json::array({cmd, args}));
    EXPECT_TRUE(v) << (session_->last_error() ? session_->last_error()->message : "");
    return v ? *v : Json();
  }

  std::string dir_;
  std::unique_ptr<kvtest::WebDriverSession> session_;
};

TEST_F(DemoApp, PageComesFromTheAssetSchemeUnderItsPolicy) {
  EXPECT_EQ(session_->current_url().value_or(""), "kalvora://localhost/index.html");
  // Waits until the page has its first reply from the bridge, so that its own script has run
  // before the flags are read.
  ASSERT_TRUE(session_->wait_for("return window.demo.firstReply !== null", 10000));
  auto state = session_->execute(
      "return {inline: window.inlineRan === true, evalRan: window.demo.evalRan,"
      " violations: window.demo.violations, origin: location.origin};");
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)["inline"].get<bool>()) << "inline script ran";
  EXPECT_FALSE((*state)["evalRan"].get<bool>()) << "eval ran";
  EXPECT_EQ((*state)["origin"], "kalvora://localhost");
  // The page's listener starts after the inline script was refused; it sees eval's refusal.
  auto violations = (*state)["violations"];
  EXPECT_GE(violations.size(), 1u);
  // rfind with position 0 is a prefix test: "script-src" and "script-src-elem" both pass, a style
  // or image directive does not.
  for (const auto& v : violations) EXPECT_EQ(v.get<std::string>().rfind("script-src", 0), 0u) << v;
}

TEST_F(DemoApp, AppCommandRoundTripsJson) {
  // Mixes non-ASCII text, quotes, integer, fraction, null, boolean and nesting, so a loss in
  // either direction of the bridge shows up in the comparison below.
  Json args = {{"text", "grüße \"quoted\""}, {"n", 42}, {"list", {1, 2.5, nullptr, true}}, {"nested", {{"a", {}}}}};
  auto r = invoke("echo", args);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["value"], args);

  auto missing = invoke("no_such_command");
  EXPECT_EQ(missing, (Json{{"ok", false}, {"error", "command no_such_command not found"}}));

  auto bad = invoke("echo", Json::array({1}));
  EXPECT_EQ(bad, (Json{{"ok", false}, {"error", "invalid args for command echo: expected a JSON object"}}));
}

TEST_F(DemoApp, PluginCallIsCheckedAndRoutedWithTheWindowAndOrigin) {
  auto r = invoke("plugin:tolvik|info");
  EXPECT_EQ(
      r, (Json{{"ok", true}, {"value", {{"command", "info"}, {"window", "main"}, {"origin", "kalvora://localhost"}}}}));

  // The exact text matters: an unknown app command answers "not found", while this one must be
  // turned away by the access check.
  auto refused = invoke("plugin:opener|open_url", {{"url", "https://example.com"}});
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "Command plugin:opener|open_url not allowed by ACL"}}));
}

// Posts a message to the channel itself, as a page without the bridge could.
constexpr const char* kPostRaw =
    "const done = arguments[arguments.length - 1];"
    "window.webkit.messageHandlers.kv.postMessage(arguments[0])"
    "  .then((r) => done(JSON.parse(r)), (e) => done({error: String(e)}));";

// A loopback site with an origin other than the app's. It serves from construction until the end
// of the scope, so it must outlive the steps that load its page.
struct ForeignServer {
  httplib::Server server;
  std::thread serving;
  int port = 0;
  ForeignServer() {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>remote</title><p>remote</p>", "text/html");
    });
    // Binding on the calling thread fixes the port before url() can be used; the thread only
    // serves. A failed bind leaves no positive port, which the tests check first.
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  // listen_after_bind() blocks its thread until stop(), so the order is stop, then join.
  // Destroying a thread that is still joinable would terminate the test program.
  ~ForeignServer() {
    server.stop();
    serving.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Window "main" stays on the app's pages whatever its page asks.
TEST_F(DemoApp, MainNeverLeavesTheAppsOrigin) {
  ForeignServer foreign;
  ASSERT_GT(foreign.port, 0);
  // A true result says just that the script ran. The navigation it asks for happens later, if at
  // all, which is why the outcome is judged after the pause.
  ASSERT_TRUE(session_->execute("location.href = arguments[0]; return true;", Json::array({foreign.url()})));
  ASSERT_TRUE(session_->execute("window.open(arguments[0]); return true;", Json::array({foreign.url()})));
  // Every refused load leaves the page that was there, still answering.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(session_->current_url().value_or(""), "kalvora://localhost/index.html");
  EXPECT_EQ(invoke("echo", {{"n", 1}}), (Json{{"ok", true}, {"value", {{"n", 1}}}}));
}

// A page from anywhere but the app's assets (here forced into a blank window of the driver) gets
// no bridge and no answer from any command, even when it posts to the channel itself and claims
// the app's origin.
TEST_F(DemoApp, ForeignPageGetsNoCommand) {
  ForeignServer foreign;
  ASSERT_GT(foreign.port, 0);
  auto blank = session_->new_window();
  ASSERT_TRUE(blank) << (session_->last_error() ? session_->last_error()->message : "");
  // Opening a window does not move the session to it. Without this switch, the navigation below
  // would be sent to "main".
  ASSERT_TRUE(session_->switch_to_window(*blank));
  ASSERT_TRUE(session_->navigate(foreign.url()));
  ASSERT_TRUE(session_->wait_for("return document.title === 'remote'", 10000));
  // typeof yields a string, which survives the trip as JSON. A failed driver call gives an empty
  // optional, which is unequal to the expected value and so cannot pass.
  EXPECT_EQ(session_->execute("return typeof window.__KV__;"), Json("undefined"));
  // The list mixes plugin commands with app commands. The app's own windows get answers to echo
  // and whoami, so their refusal here comes from where the page was loaded.
  for (const char* cmd : {"plugin:tolvik|info", "echo", "whoami", "plugin:event|listen"}) {
    // The origin field is the false claim. The message is dumped to text below because the channel
    // takes a JSON string and answers with one.
    Json message = {{"cmd", cmd}, {"args", {{"event", "demo://ping"}}}, {"origin", "kalvora://localhost"}};
    auto answer = session_->execute_async(kPostRaw, Json::array({message.dump()}));
    ASSERT_TRUE(answer) << cmd;
    EXPECT_EQ(*answer, (Json{{"ok", false}, {"error", std::string("Command ") + cmd + " not allowed by ACL"}})) << cmd;
  }
}

// A message nested 100 000 levels deep is refused with a text, and the next call is answered.
TEST_F(DemoApp, DeepMessageIsRefusedAndTheAppAnswersTheNextCall) {
  // The page builds the nesting itself, so only a short script crosses the driver. The brackets
  // sit inside args, which sits inside the message, giving 100 002 levels against a limit of 64.
  auto answer = session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const deep = '{\"cmd\":\"echo\",\"args\":{\"a\":' + '['.repeat(100000) + ']'.repeat(100000) + '}}';"
      "window.webkit.messageHandlers.kv.postMessage(deep)"
      "  .then((r) => done(JSON.parse(r)), (e) => done({error: String(e)}));");
  ASSERT_TRUE(answer) << (session_->last_error() ? session_->last_error()->message : "");
  EXPECT_EQ(*answer, (Json{{"ok", false}, {"error", "invalid IPC message: nested deeper than 64 levels"}}));
  EXPECT_EQ(invoke("echo", {{"after", true}}), (Json{{"ok", true}, {"value", {{"after", true}}}}));
}

TEST_F(DemoApp, OtherWindowGetsNoPluginCommands) {
  // The same plugin command is answered in "main", so a refusal here shows that the permission
  // depends on the calling window.
  ASSERT_TRUE(session_->switch_to_window_where("return !!window.demo && window.demo.window === 'second'"));
  auto refused = invoke("plugin:tolvik|info");
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "Command plugin:tolvik|info not allowed by ACL"}}));
  // App commands are not checked.
  EXPECT_EQ(invoke("whoami"), (Json{{"ok", true}, {"value", "second"}}));
}

TEST_F(DemoApp, EventReachesListenerUntilUnlistened) {
  // Listens before emitting, or the first event could be missed. The payload holds a closing
  // script tag to prove that it arrives as data. The loop allows 100 x 20 ms = 2 s for delivery;
  // after unlisten, 200 ms give a wrongly delivered second ping time to show up.
  auto got = session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const seen = [];"
      "window.__KV__.listen('demo://ping', (e) => seen.push(e)).then(async (unlisten) => {"
      "  await window.__KV__.invoke('emit', {event: 'demo://ping', payload: {n: 1, s: '</script>'}});"
      "  await window.__KV__.invoke('emit', {event: 'demo://other', payload: 0});"
      "  for (let i = 0; i < 100 && seen.length < 1; i++) await new Promise((r) => setTimeout(r, 20));"
      "  await unlisten();"
      "  await window.__KV__.invoke('emit', {event: 'demo://ping', payload: {n: 2}});"
      "  await new Promise((r) => setTimeout(r, 200));"
      "  done(seen);"
      "}, (e) => done({error: e}));");
  ASSERT_TRUE(got) << (session_->last_error() ? session_->last_error()->message : "");
  EXPECT_EQ(*got, Json::array({{{"event", "demo://ping"}, {"payload", {{"n", 1}, {"s", "</script>"}}}}}));
}

}  // namespace

namespace {

// A demo copy of its own, with its log in dir; ready once its instance socket exists.
struct DemoProcess {
  // Kept so that a second copy can be started with the same environment, and thus the same
  // instance socket and log.
  plat::SpawnOptions options;
  std::string log;
  pid_t pid = -1;
};

// Returns a running copy or nothing. Nothing stops the process when the DemoProcess goes away: the
// caller signals pid and waits for it. On a timeout the copy is killed and reaped here.
std::optional<DemoProcess> start_demo(const std::string& dir) {
  DemoProcess demo;
  demo.options.env = kvtest::private_environment(dir);
  demo.log = dir + "/log";
  demo.options.env.emplace_back("FW_DEMO_LOG", demo.log);
  demo.options.quiet = true;
  std::string runtime;
  // The socket is looked for in the private runtime folder, so a demo started with another folder
  // is not mistaken for this one.
  for (const auto& [k, v] : demo.options.env)
    if (k == "XDG_RUNTIME_DIR") runtime = v;
  auto started = plat::spawn_process({FW_DEMO_BINARY}, demo.options);
  if (!started.ok()) return std::nullopt;
  demo.pid = started.pid;
  // A successful spawn does not mean the app is ready, so this polls for up to 1000 x 10 ms = 10
  // s.
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(runtime + "/org.example.fwdemo-sim.sock")) return demo;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  plat::kill_process(demo.pid, SIGKILL);
  plat::wait_process(demo.pid, 5000);
  return std::nullopt;
}

// A file that does not exist yet gives an empty list, not an error, which lets callers poll for
// the first line.
std::vector<std::string> read_lines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A variable that is set but empty counts as no display.
bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

TEST(DemoSingleInstance, SecondStartHandsOverAndEnds) {
  if (!has_display()) GTEST_SKIP() << "no display";
  std::string dir = kvtest::make_temp_dir("kv-si");
  ASSERT_FALSE(dir.empty());
  auto first = start_demo(dir);
  ASSERT_TRUE(first);

  // The copied environment leads the second start to the first one's socket; its own working
  // directory lets the log line prove whose folder was handed over.
  plat::SpawnOptions second_options = first->options;
  second_options.cwd = dir;
  auto second = plat::spawn_process({FW_DEMO_BINARY, "--autostart", "two words"}, second_options);
  ASSERT_TRUE(second.ok());
  auto status = plat::wait_process(second.pid, 20000);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
  EXPECT_EQ(status.code, 0);

  std::vector<std::string> lines;
  // The second copy may end before the first has written its line, so the log is polled for up to
  // 5 s.
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    lines = read_lines(first->log);
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(lines.empty());
  // The program name is left out and the arguments are joined with one space.
  EXPECT_EQ(lines[0], "second instance in " + dir + ": --autostart two words");
  // A wait of 0 ms is a plain check: TimedOut means that the first copy is still running.
  EXPECT_EQ(plat::wait_process(first->pid, 0).kind, plat::ExitStatus::Kind::TimedOut) << "the first copy ended";

  plat::kill_process(first->pid, SIGTERM);
  plat::wait_process(first->pid, 5000);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A stop signal (a logout's SIGHUP included) ends the app the normal way: exit requested, then
// the exit event, and code 0.
TEST(DemoStopSignals, EndTheRunThroughItsExitEvents) {
  if (!has_display()) GTEST_SKIP() << "no display";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // A fresh folder per signal gives each run its own socket and an empty log.
    std::string dir = kvtest::make_temp_dir("kv-sig");
    ASSERT_FALSE(dir.empty());
    auto demo = start_demo(dir);
    ASSERT_TRUE(demo);
    plat::kill_process(demo->pid, sig);
    auto status = plat::wait_process(demo->pid, 20000);
    EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
    EXPECT_EQ(status.code, 0);
    // The process has already ended, so the log is complete and needs no polling. Equality demands
    // both lines, in this order, and nothing else.
    EXPECT_EQ(read_lines(demo->log), (std::vector<std::string>{"exit requested", "exit"}));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
