/*
 * Feeds raw JSON messages to fw::Dispatcher and compares the answers, along with the event
 * registry, origin parsing, subframe rules and reply envelope it relies on. Harness wires a
 * dispatcher to a recording permission check, an app handler and one plugin, so a test can see
 * both what the page is told and how far a call got. A plugin call passes the check before it is
 * routed, while an app command goes straight to the app handler if its origin is local. Most
 * message forms are rows of one parameterised table; the separate tests cover state that spans
 * several calls.
 */
#include "framework/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/fake_app.hpp"
#include "tests/support/page_reply.hpp"

namespace {

using fw::Json;

// answered stays false until the responder runs; without it, a dispatcher that said nothing would
// look like a rejection, since ok also starts as false.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

// A stand-in for the permission table: only "plugin:tolvik|*" and the event commands, only from
// window "main" of the local origin, answering with the real refusal form.
plat::Status<> fake_check(const config::CheckInput& in) {
  // The grants go beyond what is served: emit and is_visible pass here but have no handler, so the
  // table can tell "not found" after a grant from a refusal. The event and window commands must
  // match exactly, while the tolvik plugin is granted by prefix.
  bool granted = in.command.starts_with("plugin:tolvik|") || in.command == "plugin:event|listen" ||
                 in.command == "plugin:event|unlisten" || in.command == "plugin:event|emit" ||
                 in.command == "plugin:window|is_visible";
  if (granted && in.window_label == "main" && in.local_origin) return plat::kOk;
  return plat::fail("Command " + in.command + " not allowed by ACL");
}

// One dispatcher with everything it calls. The lambdas hold this, so a Harness must stay where it
// was built and not be copied or moved. Handlers append to vectors, which lets a test assert that
// a call did not arrive as well as that it did.
struct Harness {
  // Declared before the dispatcher, which is given the registry in its initialiser; members are
  // built in declaration order and destroyed in reverse.
  fw::EventRegistry events;
  std::vector<config::CheckInput> checks;
  fw::Dispatcher dispatcher{[this](const config::CheckInput& in) {
                              // Recorded before the verdict, so refused calls are counted too and
                              // an empty vector means the check was not consulted at all.
                              checks.push_back(in);
                              return fake_check(in);
                            },
                            events};
  kvtest::FakeApp app;
  std::vector<fw::Invoke> app_calls, shell_calls;

  Harness() {
    dispatcher.set_app_handler([this](fw::AppHandle&, const fw::Invoke& call, fw::Responder reply) {
      app_calls.push_back(call);
      if (call.command == "get_state") {
        reply.resolve(Json{{"percent", 81}});
      } else if (call.command == "throws") {
        // Leaves the reply unanswered on purpose: the dispatcher has to catch the exception and
        // answer "command throws failed: boom" itself.
        throw std::runtime_error("boom");
      } else {
        reply.reject("command " + call.command + " not found");
      }
    });
    dispatcher.add_plugin("tolvik", [this](fw::AppHandle&, const fw::Invoke& call, fw::Responder reply) {
      shell_calls.push_back(call);
      // Echoes the call as the handler got it, so the table can compare it: "plugin:tolvik|info"
      // arrives as "info", and a call's args come back unchanged.
      reply.resolve(Json{{"seen", call.command}, {"args", call.args}});
    });
  }

  // Sends one message and returns what the page would be told. The responder writes to a local by
  // reference, so this works for handlers that answer before dispatch returns, as those above do;
  // a later answer would write to a variable that is gone.
  Answer call(const std::string& message, fw::Caller caller = {"main", "main", "kalvora://localhost"}) {
    Answer answer;
    fw::Responder reply = kvtest::page_reply([&](bool ok, const Json& v) {
      answer.answered = true;
      answer.ok = ok;
      answer.value = v;
    });
    dispatcher.dispatch(app, message, caller, reply);
    return answer;
  }
};

// One row of the table. The message is a std::string rather than a literal because the deep and
// oversized rows are put together at run time.
struct Case {
  const char* name;
  std::string message;
  fw::Caller caller;
  bool ok;
  Json value;  // reply value, or the rejection text
};

// The caller that fake_check grants plugin calls to; rows about another window or page spell out
// their own caller and change just the label or the origin.
const fw::Caller kMain{"main", "main", "kalvora://localhost"};

class DispatchTable : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchTable, AnswersAsExpected) {
  // A new harness for each row, so no row sees another's listeners. The listen row depends on
  // this: it expects 1, the first id of an empty registry.
  Harness h;
  const auto& c = GetParam();
  auto a = h.call(c.message, c.caller);
  // Stops here if nothing was answered, since the defaults in Answer would make the next two
  // comparisons misleading.
  ASSERT_TRUE(a.answered) << c.name;
  EXPECT_EQ(a.ok, c.ok) << c.name;
  EXPECT_EQ(a.value, c.value) << c.name;
}

// The limits are hit one at a time. The deep row holds 200000 brackets, far over 64 levels but
// well under 1048576 bytes, so the depth refusal is what answers. The large row holds 1 << 20 =
// 1048576 letters, and the JSON around them takes it past the size limit. Absent args are
// accepted, while null or an array is refused. A foreign origin, whether of the page or named in
// the message, is refused even for app commands, but another window of the local origin may call
// them.
INSTANTIATE_TEST_SUITE_P(
    Messages, DispatchTable,
    ::testing::Values(
        Case{"malformed", R"({"cmd":"get_state",)", kMain, false, "invalid IPC message: not a JSON object"},
        Case{"not an object", R"(["get_state"])", kMain, false, "invalid IPC message: not a JSON object"},
        Case{"no command", R"({"args":{}})", kMain, false, "invalid IPC message: missing command name"},
        Case{"array args", R"({"cmd":"get_state","args":[1]})", kMain, false,
             "invalid args for command get_state: expected a JSON object"},
        Case{"null args", R"({"cmd":"plugin:tolvik|info","args":null})", kMain, false,
             "invalid args for command plugin:tolvik|info: expected a JSON object"},
        Case{"app command", R"({"cmd":"get_state","args":{}})", kMain, true, Json{{"percent", 81}}},
        Case{"app command, other window",
             R"({"cmd":"get_state"})",
             {"other", "other", "kalvora://localhost"},
             true,
             Json{{"percent", 81}}},
        Case{"app command, foreign page",
             R"({"cmd":"get_state"})",
             {"main", "main", "http://127.0.0.1:8080"},
             false,
             "Command get_state not allowed by ACL"},
        Case{"app command, frame of another origin", R"({"cmd":"get_state","origin":"https://ad.example"})", kMain,
             false, "Command get_state not allowed by ACL"},
        Case{"app command, no page origin",
             R"({"cmd":"get_state"})",
             {"main", "main", ""},
             false,
             "Command get_state not allowed by ACL"},
        Case{"nested deeper than a call ever is",
             R"({"cmd":"get_state","args":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}", kMain,
             false, "invalid IPC message: nested deeper than 64 levels"},
        Case{"nesting inside a text counts for nothing",
             R"({"cmd":"plugin:tolvik|info","args":{"t":")" + std::string(100, '[') + R"("}})", kMain, true,
             Json{{"seen", "info"}, {"args", {{"t", std::string(100, '[')}}}}},
        Case{"larger than a call ever is", R"({"cmd":"get_state","args":{"t":")" + std::string(1 << 20, 'x') + R"("}})",
             kMain, false, "invalid IPC message: larger than 1048576 bytes"},
        Case{"unknown app command", R"({"cmd":"get_stat"})", kMain, false, "command get_stat not found"},
        Case{"handler throws", R"({"cmd":"throws"})", kMain, false, "command throws failed: boom"},
        Case{"plugin routed, prefix stripped", R"({"cmd":"plugin:tolvik|info","args":{"a":1}})", kMain, true,
             Json{{"seen", "info"}, {"args", {{"a", 1}}}}},
        Case{"other window refused",
             R"({"cmd":"plugin:tolvik|info"})",
             {"second", "second", "kalvora://localhost"},
             false,
             "Command plugin:tolvik|info not allowed by ACL"},
        Case{"remote page refused",
             R"({"cmd":"plugin:tolvik|info"})",
             {"main", "main", "https://example.com"},
             false,
             "Command plugin:tolvik|info not allowed by ACL"},
        Case{"frame of another origin refused", R"({"cmd":"plugin:tolvik|info","origin":"https://ad.example"})", kMain,
             false, "Command plugin:tolvik|info not allowed by ACL"},
        Case{"opener refused", R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x.example"}})", kMain, false,
             "Command plugin:opener|open_url not allowed by ACL"},
        Case{"granted, no such plugin", R"({"cmd":"plugin:window|is_visible"})", kMain, false,
             "command plugin:window|is_visible not found"},
        Case{"granted, not served by the event plugin", R"({"cmd":"plugin:event|emit"})", kMain, false,
             "command plugin:event|emit not found"},
        Case{"listen without event", R"({"cmd":"plugin:event|listen","args":{}})", kMain, false,
             "invalid args for command plugin:event|listen: `event` must be an event name"},
        Case{"listen to a bad name", R"({"cmd":"plugin:event|listen","args":{"event":"a b"}})", kMain, false,
             "invalid args for command plugin:event|listen: `event` must be an event name"},
        Case{"listen", R"({"cmd":"plugin:event|listen","args":{"event":"battery://state"}})", kMain, true, 1}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "app command, other window"
      // becomes "app_command__other_window". Names must also stay unique after this, so two rows
      // may not differ in punctuation alone.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Dispatcher, RefusedPluginCallNeverReachesAHandler) {
  Harness h;
  // The command would be routed to the plugin, as its prefix is granted; the window label popup is
  // what makes fake_check refuse it.
  auto a = h.call(R"({"cmd":"plugin:tolvik|uninstall"})", {"popup", "popup", "kalvora://localhost"});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(h.shell_calls.empty());
  EXPECT_TRUE(h.app_calls.empty());
}

// A refused message leaves the dispatcher able to answer the next one.
TEST(Dispatcher, AnswersTheCallAfterARefusedDeepOne) {
  Harness h;
  // Opens 100000 arrays and closes none. The first call below appends the closers and the braces;
  // the second sends the text as it is, so the refusal must not depend on the message being
  // complete.
  std::string deep = R"({"cmd":"plugin:tolvik|info","args":{"a":)" + std::string(100000, '[');
  EXPECT_FALSE(h.call(deep + std::string(100000, ']') + "}}").ok);
  EXPECT_FALSE(h.call(deep).ok);  // never closed
  EXPECT_TRUE(h.shell_calls.empty());
  // Succeeds if the refused messages left no depth count or half-read input behind in the same
  // dispatcher.
  EXPECT_TRUE(h.call(R"({"cmd":"get_state"})").ok);
}

TEST(Dispatcher, AppCommandsSkipThePermissionCheck) {
  Harness h;
  // fake_check does not grant get_state, so asking it would also turn this call into a refusal.
  h.call(R"({"cmd":"get_state"})");
  EXPECT_TRUE(h.checks.empty());
  EXPECT_EQ(h.app_calls.size(), 1u);
}

TEST(Dispatcher, CheckSeesCallerAndLocalOrigin) {
  Harness h;
  // An origin named in the message that equals the page's own keeps the call local.
  h.call(R"({"cmd":"plugin:tolvik|info","origin":"kalvora://localhost"})");
  // This origin begins with the local one and then goes on, so comparing by prefix would wrongly
  // take it as local.
  h.call(R"({"cmd":"plugin:tolvik|info"})", {"main", "main", "kalvora://localhost.evil.example"});
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(h.checks.size(), 2u);
  EXPECT_EQ(h.checks[0].command, "plugin:tolvik|info");
  EXPECT_EQ(h.checks[0].window_label, "main");
  EXPECT_TRUE(h.checks[0].local_origin);
  EXPECT_FALSE(h.checks[1].local_origin);
}

TEST(Dispatcher, HandlerSeesCallerAndArgs) {
  Harness h;
  h.call(R"({"cmd":"plugin:tolvik|set_setting","args":{"key":"k","value":[1,2]}})");
  ASSERT_EQ(h.shell_calls.size(), 1u);
  const auto& c = h.shell_calls[0];
  EXPECT_EQ(c.command, "set_setting");
  EXPECT_EQ(c.window_label, "main");
  EXPECT_EQ(c.origin, "kalvora://localhost");
  // The nested array must reach the handler as it was sent, not flattened or turned into text.
  EXPECT_EQ(c.args, (Json{{"key", "k"}, {"value", {1, 2}}}));
}

TEST(Dispatcher, NoPermissionTableRefusesEveryPluginCall) {
  fw::EventRegistry events;
  // Built without Harness, which installs a check. The command is one fake_check would grant and
  // the dispatcher serves itself, so the refusal can come only from the absent check.
  fw::Dispatcher d(nullptr, events);
  kvtest::FakeApp app;
  std::string text;
  d.dispatch(app, R"({"cmd":"plugin:event|listen","args":{"event":"x"}})", kMain,
             kvtest::page_reply([&](bool, const Json& v) { text = v.get<std::string>(); }));
  EXPECT_EQ(text, "Command plugin:event|listen not allowed by ACL");
}

TEST(Dispatcher, ListenAndUnlistenTrackTargetsPerWebView) {
  Harness h;
  auto a = h.call(R"({"cmd":"plugin:event|listen","args":{"event":"battery://state"}})");
  ASSERT_TRUE(a.ok);
  // Targets are the labels of the views to deliver to, not listener ids.
  EXPECT_EQ(h.events.targets("battery://state"), std::vector<std::string>{"main"});
  EXPECT_TRUE(h.events.targets("tolvik://visible").empty());

  // The value answered to listen is the id that unlisten expects back as a number; the text "x" is
  // rejected below.
  auto id = a.value.get<std::uint64_t>();
  auto bad = h.call(R"({"cmd":"plugin:event|unlisten","args":{"id":"x"}})");
  EXPECT_FALSE(bad.ok);
  auto gone = h.call(R"({"cmd":"plugin:event|unlisten","args":{"id":)" + std::to_string(id) + "}}");
  EXPECT_TRUE(gone.ok);
  EXPECT_TRUE(h.events.targets("battery://state").empty());
}

TEST(EventRegistry, ViewsOnlyDropTheirOwnListeners) {
  fw::EventRegistry r;
  auto a = r.listen("main", "e");
  // A second listener for the same view and event. After a is dropped this one still makes main a
  // target, so the last line holds only because forget removes whatever main has left.
  r.listen("main", "e");
  auto b = r.listen("other", "e");
  EXPECT_EQ(r.targets("e"), (std::vector<std::string>{"main", "other"}));  // each view once
  // The id is valid but belongs to other, so main may not remove it, and other is still a target
  // at the end.
  EXPECT_FALSE(r.unlisten("main", b));
  EXPECT_TRUE(r.unlisten("main", a));
  r.forget("main");
  EXPECT_EQ(r.targets("e"), std::vector<std::string>{"other"});
}

TEST(Origin, OfUris) {
  EXPECT_EQ(fw::origin_of("kalvora://localhost/index.html"), "kalvora://localhost");
  // Scheme and host are compared in lower case.
  EXPECT_EQ(fw::origin_of("KALVORA://LocalHost"), "kalvora://localhost");
  // User info, path, query and fragment are dropped; the port stays, as it is part of an origin.
  EXPECT_EQ(fw::origin_of("https://u:p@example.com:8443/a?b#c"), "https://example.com:8443");
  // What stands before the @ is user info, so the host is the name after it and not localhost.
  EXPECT_EQ(fw::origin_of("kalvora://localhost@evil.example/"), "kalvora://evil.example");
  // Without a host there is no origin, and the table above shows that an empty origin is refused
  // as not local.
  EXPECT_EQ(fw::origin_of("about:blank"), "");
  EXPECT_EQ(fw::origin_of("file:///etc/passwd"), "");
}

// Pairs a page origin with the address its subframe wants to load. For a local page, its own
// origin and the two about: addresses pass; other schemes and hosts do not.
TEST(Origin, FramesOfTheAppsPagesStayOnItsAssets) {
  struct Case {
    const char* page;
    const char* frame;
    bool allowed;
  } cases[] = {
      {"kalvora://localhost", "kalvora://localhost/i18n/de.json", true},
      {"kalvora://localhost", "about:blank", true},
      {"kalvora://localhost", "about:srcdoc", true},
      {"kalvora://localhost", "https://ad.example/", false},
      {"kalvora://localhost", "kalvora://localhost@ad.example/", false},
      {"kalvora://localhost", "data:text/html,<script>1</script>", false},
      {"kalvora://localhost", "file:///etc/passwd", false},
      // A foreign page is never local, so its frames do not matter.
      {"https://ad.example", "https://other.example/", true},
      {"", "https://other.example/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::subframe_load_allowed(c.page, c.frame), c.allowed) << c.page << " " << c.frame;
}

TEST(EventNames, Validity) {
  // Colon, slash, hyphen and underscore are allowed next to letters; a blank, a quote or an empty
  // name is not. The table's listen row for "a b" rests on the same rule.
  EXPECT_TRUE(fw::is_valid_event_name("battery://state"));
  EXPECT_TRUE(fw::is_valid_event_name("tolvik-x_y:z"));
  EXPECT_FALSE(fw::is_valid_event_name(""));
  EXPECT_FALSE(fw::is_valid_event_name("a\"b"));
  EXPECT_FALSE(fw::is_valid_event_name("a b"));
}

// The dispatcher's answer is the very text the page reads, and only the first answer counts.
TEST(Dispatcher, AnswersWithTheEnvelopeThePageReads) {
  Harness h;
  std::vector<std::string> texts;
  // Kept in a variable so that the test can answer again after the dispatcher has.
  fw::Responder raw([&](std::string envelope) { texts.push_back(std::move(envelope)); });
  h.dispatcher.dispatch(h.app, R"({"cmd":"get_state"})", kMain, raw);
  // The call was answered inside dispatch, so this must add no text. The rule has to hold between
  // the responder handed to the dispatcher and the one kept here.
  raw.reject("late");
  h.dispatcher.dispatch(h.app, R"({"cmd":"plugin:opener|open_url"})", kMain,
                        fw::Responder([&](std::string envelope) { texts.push_back(std::move(envelope)); }));
  // One text for each dispatch; a third entry would mean the late rejection got through.
  const std::vector<std::string> expected = {
      R"({"ok":true,"value":{"percent":81}})",
      R"({"ok":false,"error":"Command plugin:opener|open_url not allowed by ACL"})",
  };
  EXPECT_EQ(texts, expected);
}

// What the page receives for an answer, as the bridge reads it.
TEST(ReplyEnvelope, IsWhatThePageReads) {
  // An error is text in the envelope even when the value is not: the object {"code":2} is
  // serialised and then quoted as a string. The byte FF is not valid UTF-8 and comes out as EF BF
  // BD, the replacement character, instead of making the envelope fail.
  struct Case {
    bool ok;
    fw::Json value;
    const char* text;
  } cases[] = {
      {true, fw::Json{{"a", 1}}, R"({"ok":true,"value":{"a":1}})"},
      {true, nullptr, R"({"ok":true,"value":null})"},
      {false, "command x not allowed", R"({"ok":false,"error":"command x not allowed"})"},
      {false, fw::Json{{"code", 2}}, R"({"ok":false,"error":"{\"code\":2}"})"},
      {false, std::string("bad \xFF byte"), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::reply_envelope(c.ok, c.value), c.text) << c.text;
}

}  // namespace
