// The demo app in the real engine, driven by WebKitWebDriver: the asset scheme, the policy, the
// bridge's commands and events, and refused plugin calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "webdriver.hpp"

namespace {

using kvtest::Json;

class DemoApp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kvtest::make_temp_dir("kv-e2e");
    ASSERT_FALSE(dir_.empty());
    kvtest::SessionOptions options;
    options.binary = FW_DEMO_BINARY;
    options.env = kvtest::private_environment(dir_);
    std::string error;
    session_ = kvtest::WebDriverSession::start(options, &error);
    if (!session_) GTEST_SKIP() << error;
    ASSERT_TRUE(session_->switch_to_window_where("return !!window.demo && window.demo.window === 'main'"));
  }
  void TearDown() override {
    session_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Calls the bridge and returns {ok, value} or {ok:false, error}.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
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
  ASSERT_TRUE(session_->wait_for("return window.demo.firstReply !== null", 10000));
  auto state = session_->execute("return {inline: window.inlineRan === true, evalRan: window.demo.evalRan,"
                                 " violations: window.demo.violations, origin: location.origin};");
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)["inline"].get<bool>()) << "inline script ran";
  EXPECT_FALSE((*state)["evalRan"].get<bool>()) << "eval ran";
  EXPECT_EQ((*state)["origin"], "kalvora://localhost");
  // The page's listener starts after the inline script was refused; it sees eval's refusal.
  auto violations = (*state)["violations"];
  EXPECT_GE(violations.size(), 1u);
  for (const auto& v : violations) EXPECT_EQ(v.get<std::string>().rfind("script-src", 0), 0u) << v;
}

TEST_F(DemoApp, AppCommandRoundTripsJson) {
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
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"value", {{"command", "info"}, {"window", "main"}, {"origin", "kalvora://localhost"}}}}));

  auto refused = invoke("plugin:opener|open_url", {{"url", "https://example.com"}});
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "Command plugin:opener|open_url not allowed by ACL"}}));
}

TEST_F(DemoApp, OtherWindowGetsNoPluginCommands) {
  ASSERT_TRUE(session_->switch_to_window_where("return !!window.demo && window.demo.window === 'second'"));
  auto refused = invoke("plugin:tolvik|info");
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "Command plugin:tolvik|info not allowed by ACL"}}));
  // App commands are not checked.
  EXPECT_EQ(invoke("whoami"), (Json{{"ok", true}, {"value", "second"}}));
}

TEST_F(DemoApp, EventReachesListenerUntilUnlistened) {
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

TEST(DemoSingleInstance, SecondStartHandsOverAndEnds) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  std::string dir = kvtest::make_temp_dir("kv-si");
  ASSERT_FALSE(dir.empty());
  plat::SpawnOptions options;
  options.env = kvtest::private_environment(dir);
  options.env.emplace_back("FW_DEMO_LOG", dir + "/log");
  options.quiet = true;
  std::string runtime;
  for (const auto& [k, v] : options.env)
    if (k == "XDG_RUNTIME_DIR") runtime = v;

  auto first = plat::spawn_process({FW_DEMO_BINARY}, options);
  ASSERT_TRUE(first.ok()) << first.error;
  bool listening = false;
  for (int i = 0; i < 1000 && !listening; ++i) {
    listening = std::filesystem::exists(runtime + "/org.example.fwdemo-sim.sock");
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listening);

  plat::SpawnOptions second_options = options;
  second_options.cwd = dir;
  auto second = plat::spawn_process({FW_DEMO_BINARY, "--autostart", "two words"}, second_options);
  ASSERT_TRUE(second.ok());
  auto status = plat::wait_process(second.pid, 20000);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
  EXPECT_EQ(status.code, 0);

  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::ifstream in(dir + "/log");
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(line, "second instance in " + dir + ": --autostart two words");
  EXPECT_EQ(plat::wait_process(first.pid, 0).kind, plat::ExitStatus::Kind::TimedOut) << "the first copy ended";

  plat::kill_process(first.pid, SIGTERM);
  plat::wait_process(first.pid, 5000);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
