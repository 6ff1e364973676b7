// The confirmation worker on an injected clock: its job choice, readiness, claim, request,
// reply handling, retries, window and events. Requests go over TLS to a loopback fake.
#include "shell/workink/worker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "shell/workink/transport.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/tls_server.hpp"

namespace kvtest {
namespace {

namespace wk = tolvik::workink;
using nlohmann::ordered_json;
using wk::Job;

// This timestamp is 2023-11-14T22:13:20Z. The expected log lines and event texts spell out dates
// derived from it, so changing it means changing those strings too.
constexpr std::uint64_t kStart = 1'700'000'000;
const std::string kKey = "uvSwMFLZDe1f8rESQedUStPKR0CsTy4Q";

// The worker's world: a clock that moves only when the worker waits (or a reply takes time),
// readiness flags, and a record of what it logged and tracked.
class FakeEnv final : public wk::ConfirmationEnv {
 public:
  std::uint64_t clock = kStart;
  bool is_ready = true;
  // One-shot: take_event_seen() returns the flag and clears it in the same call, so one set flag
  // is reported to the worker once.
  bool event_seen = false;
  // Holds the seconds the worker asked for, not the seconds that passed. The two differ when
  // on_wait simulates an early wake-up.
  std::vector<std::uint64_t> waits;
  // Clock value at each send, taken before the reply is produced. Differences between entries give
  // the real gap between two tries, even when several waits lie between them.
  std::vector<std::uint64_t> sent_at;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, ordered_json>> events;
  // Must be set before the worker sends, since calling an empty std::function throws. The
  // fixture's SetUp installs the loopback sender, and tests may replace it, even from inside
  // on_wait.
  std::function<wk::Reply()> sender;
  // Runs instead of the full wait when set; returns the seconds that really passed.
  std::function<std::uint64_t(std::uint64_t)> on_wait;
  int listeners = 0;

  std::uint64_t now() override { return clock; }
  bool ready() override { return is_ready; }
  bool take_event_seen() override { return std::exchange(event_seen, false); }
  // The fake's time passes here. A wait of 0 would leave the clock where it is and let the worker
  // spin without progress, hence the check for at least 1.
  void wait(std::uint64_t secs) override {
    EXPECT_GE(secs, 1u);
    waits.push_back(secs);
    // Stops a worker that loops for good from hanging the test run. Waiting out a whole window
    // hourly takes 24 waits, so 5000 means no progress. The jump of ten windows bypasses on_wait
    // and puts the clock past the deadline so that the worker can finish.
    if (waits.size() > 5000) {
      ADD_FAILURE() << "the worker never ends";
      clock += 10 * wk::kWindowSecs;
      return;
    }
    clock += on_wait ? on_wait(secs) : secs;
  }
  wk::Reply send() override {
    sent_at.push_back(clock);
    return sender();
  }
  void log(std::string_view line) override { logs.emplace_back(line); }
  void track(const std::string& name, const ordered_json& properties) override {
    events.emplace_back(name, properties);
  }
  void register_listener() override { ++listeners; }

  // Returns copies in the order they were tracked, so index 0 is the first attempt's event and the
  // size is the number of such events.
  std::vector<ordered_json> tracked(const std::string& name) const {
    std::vector<ordered_json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  // Compares whole lines, so a changed word or number in a log message fails the test that expects
  // it.
  bool logged(const std::string& text) const { return std::find(logs.begin(), logs.end(), text) != logs.end(); }
};

// Facts of an install that carries the campaign, which makes the worker create a job with source
// "tagged". Tests that store a job beforehand reuse this installer name so that it matches the
// stored one.
wk::JobFacts tagged_install() {
  wk::JobFacts facts;
  facts.installer_name = "Kalvora-Setup (c-abc123-p).exe";
  facts.installer_campaign = "workink";
  return facts;
}

// Runs the real worker to its end on the test's own thread, against a scripted TLS server and a
// scratch directory. Tests queue replies with answer(), optionally put a job or marker on disk,
// call run(), then read the job, marker, logs and events. The job lives under "data" and the
// marker under "Tolvik", so either can be wiped without the other.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/_api/ostrel/confirm", [this](const httplib::Request&, httplib::Response& res) {
      // With an empty script the server answers 503, which the worker retries. A test that queues
      // too few replies therefore ends in "expired" once the window closes instead of blocking.
      std::pair<int, std::string> answer{503, ""};
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
      res.status = answer.first;
      res.set_content(answer.second, "application/json");
    });
    ASSERT_TRUE(server_.start());
    env_.sender = [this] { return wk::send_confirmation(server_.origin(), kKey); };
  }

  wk::WorkerPlace place() const { return {dir_ / "data", dir_ / "Tolvik", "kalvora"}; }
  void run(const wk::JobFacts& facts = tagged_install()) { wk::run_confirmation(place(), facts, env_); }
  // The job and marker are read from disk at each call, so the checks cover what the worker stored
  // rather than what it held in memory.
  std::optional<Job> job() const { return wk::read_job(dir_ / "data"); }
  std::optional<wk::Marker> marker() const { return wk::read_marker(wk::marker_path(dir_ / "Tolvik")); }
  void answer(int status, std::string body = "") { script_.emplace_back(status, std::move(body)); }
  void store(const Job& job) { wk::write_job(dir_ / "data", job); }

  ScratchDir dir_;
  TlsServer server_;
  FakeEnv env_;
  std::deque<std::pair<int, std::string>> script_;
};

TEST_F(Worker, NothingIsSentBeforeConsentAndSharingAndTheWindowThenExpires) {
  env_.is_ready = false;
  run();
  EXPECT_TRUE(server_.requests().empty());
  // Hourly checks until the window has closed.
  ASSERT_FALSE(env_.waits.empty());
  // The window is 86400 seconds and a worker that isn't ready looks again every 3600, so 86400 /
  // 3600 gives 24 waits.
  EXPECT_EQ(env_.waits.size(), 24u);
  for (auto w : env_.waits) EXPECT_EQ(w, 3600u);
  ASSERT_TRUE(job());
  EXPECT_EQ(job()->state, "expired");
  EXPECT_EQ(job()->finished_at, kStart + wk::kWindowSecs);
  EXPECT_TRUE(env_.logged("workink: tagged install, confirm window until 2023-11-15T22:13:20Z"));
  EXPECT_TRUE(env_.logged("workink: gave up: expired (last status None, 0 attempts)"));
  auto failed = env_.tracked("workink_confirm_failed");
  ASSERT_EQ(failed.size(), 1u);
  // ordered_json keeps insertion order, so comparing the dumped text pins the order of the keys as
  // well as their values. The reason is "window_closed" because no reply ended the job. Where a
  // reply was the last step, the tests expect null.
  EXPECT_EQ(failed[0].dump(), R"({"final":"expired","status":null,"attempts":0,"reason":"window_closed",)"
                              R"("seconds_since_install":86400,"source":"tagged"})");
  EXPECT_FALSE(marker());
}

// The happy path from end to end: one request, then a stored job, a marker, a log line and an
// event that must all agree. The clock never moves here, so each timestamp equals kStart and
// seconds_since_install is 0.
TEST_F(Worker, SendsTheExactRequestAndConfirmsWithTheClickId) {
  answer(200, R"({"ok": 1, "data": {"clickId": 42}})");
  run();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/_api/ostrel/confirm");
  EXPECT_EQ(requests[0].header("x-secret-key"), kKey);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("User-Agent"), "tolvik-windows/0.3.5");

  ASSERT_TRUE(job());
  EXPECT_EQ(job()->state, "done");
  // The reply holds the number 42, but the id is kept as text, so the job, the marker and the
  // event all carry "42".
  EXPECT_EQ(job()->click_id, "42");
  EXPECT_EQ(job()->confirmed_at, kStart);
  EXPECT_EQ(job()->attempts, 1u);
  EXPECT_TRUE(job()->shape_logged);
  EXPECT_EQ(marker(), (wk::Marker{"kalvora", "confirmed", kStart, "42"}));
  // The keys are logged in sorted order, "data" before "ok", although the body has them the other
  // way round. The body itself is logged unchanged.
  EXPECT_TRUE(env_.logged(
      R"(workink: first answer: status 200, keys ["data", "ok"], body {"ok": 1, "data": {"clickId": 42}})"));
  EXPECT_TRUE(env_.logged("workink: confirmed, click id stored"));
  auto confirm = env_.tracked("workink_confirm");
  ASSERT_EQ(confirm.size(), 1u);
  // The click id appears twice, at the top level and inside "$set". Without an id, "$set" leaves
  // the key out altogether rather than sending null, as the next test shows.
  EXPECT_EQ(confirm[0].dump(),
            R"({"status":200,"result":"done","has_click_id":true,"attempts":1,"seconds_since_install":0,)"
            R"("source":"tagged","response_keys":["data","ok"],"workink_click_id":"42","$set":{)"
            R"("workink_confirmed_at":"2023-11-14T22:13:20Z","install_source":"workink","workink_confirmed":true,)"
            R"("workink_click_id":"42"}})");
  EXPECT_TRUE(env_.tracked("workink_confirm_failed").empty());
  EXPECT_EQ(env_.listeners, 1);
}

TEST_F(Worker, DoneWithoutClickIdSaysItCannotBeRevoked) {
  answer(200, R"({"done": true, "msg": "ok"})");
  run();
  EXPECT_EQ(job()->state, "done");
  EXPECT_EQ(job()->click_id, std::nullopt);
  EXPECT_EQ(marker(), (wk::Marker{"kalvora", "confirmed", kStart, std::nullopt}));
  EXPECT_TRUE(
      env_.logged(R"(workink: confirmed, but the answer has no click id (keys ["done", "msg"]); it can't be revoked)"));
  EXPECT_EQ(env_.tracked("workink_confirm")[0]["$set"].dump(),
            R"({"workink_confirmed_at":"2023-11-14T22:13:20Z","install_source":"workink","workink_confirmed":true})");
}

// A reply with "done": false is a retry, and its "id" must not be taken for a click id. The worker
// waits the first delay of 60 seconds, then the 409 ends the job, so the marker is stamped kStart
// + 60 and no confirmation time is stored.
TEST_F(Worker, AnErrorReplyWithAnIdDoesNotConfirmTheMachine) {
  answer(200, R"({"done": false, "id": "e1"})");
  answer(409);
  run();
  EXPECT_EQ(job()->state, "revoked");
  EXPECT_EQ(job()->click_id, std::nullopt);
  EXPECT_EQ(job()->confirmed_at, std::nullopt);
  EXPECT_EQ(env_.tracked("workink_confirm")[0]["result"], "retry");
  EXPECT_EQ(marker(), (wk::Marker{"kalvora", "revoked", kStart + 60, std::nullopt}));
}

// A 409 leaves a marker behind, while 403 and 401 leave none and so don't block the machine for a
// later claim.
TEST_F(Worker, FinalRepliesEndTheJobAndSetOrReleaseTheMarker) {
  struct Case {
    int status;
    const char* state;
    bool marker_left;
  };
  for (Case c : {Case{409, "revoked", true}, Case{403, "rejected", false}, Case{401, "rejected", false}}) {
    SCOPED_TRACE(c.status);
    // Each case must start without a job or marker. A final job left by the case before would be
    // kept as it is, and the worker would send nothing.
    std::filesystem::remove_all(dir_.path() / "data");
    std::filesystem::remove_all(dir_.path() / "Tolvik");
    env_.events.clear();
    env_.logs.clear();
    answer(c.status);
    run();
    EXPECT_EQ(job()->state, c.state);
    EXPECT_EQ(job()->last_status, c.status);
    EXPECT_EQ(job()->finished_at, kStart);
    EXPECT_EQ(marker().has_value(), c.marker_left);
    EXPECT_TRUE(env_.logged(fmt::format("workink: gave up: {} (last status Some({}), 1 attempts)", c.state, c.status)));
    auto failed = env_.tracked("workink_confirm_failed");
    ASSERT_EQ(failed.size(), 1u);
    // The reason stays null when the reply's status already explains the end.
    EXPECT_EQ(failed[0]["reason"], nullptr);
  }
}

// Traces the count of fails through seven replies. The 503, 408, unreadable 200 and 204 are fails
// 1 to 4 and wait 60, 120, 300 and 600. The 404 sets the count back to 0 and has its own wait of
// 120. The 500 is then fail 1 again and waits 60 before the last reply confirms.
TEST_F(Worker, RetriesFollowTheDelayTableAndA404ResetsTheFails) {
  answer(503, "busy");
  answer(408);
  answer(200, "not json");
  answer(204);
  answer(404);
  answer(500);
  answer(200, R"({"clickid": "z"})");
  run();
  std::vector<std::uint64_t> expected_waits = {60, 120, 300, 600, 120, 60};
  EXPECT_EQ(env_.waits, expected_waits);
  EXPECT_EQ(job()->state, "done");
  EXPECT_EQ(job()->attempts, 7u);
  EXPECT_EQ(job()->fails, 1u);  // the 500 after the 404
  // The 404 is the fifth request, so it arrives after the first four waits, 1080 seconds after the
  // start.
  EXPECT_EQ(job()->first_404, kStart + 60 + 120 + 300 + 600);
  EXPECT_EQ(job()->last_error, "");  // survives "done"; the 500 had an empty body
  EXPECT_TRUE(env_.logged("workink: first answer: status 503, keys [], body busy"));
  EXPECT_TRUE(env_.logged("workink: attempt 2: 408"));
  auto confirm = env_.tracked("workink_confirm");
  ASSERT_EQ(confirm.size(), 7u);
  EXPECT_EQ(confirm[2]["result"], "retry");
  EXPECT_EQ(confirm[2]["status"], 200);
  EXPECT_EQ(confirm[4]["result"], "not_found");
  EXPECT_EQ(confirm[4]["has_click_id"], false);
}

// The delay table has seven steps and its last one, 3600, repeats. The nine waits add up to 14580
// seconds, well inside the window of 86400, so the 409 and not the deadline ends the job.
TEST_F(Worker, SeventhAndLaterRetriesWaitAnHour) {
  for (int i = 0; i < 9; ++i) answer(503);
  answer(409);
  run();
  std::vector<std::uint64_t> expected = {60, 120, 300, 600, 900, 1800, 3600, 3600, 3600};
  EXPECT_EQ(env_.waits, expected);
}

TEST_F(Worker, A404EndsTheJobOnlyFrom1800SecondsAfterTheFirst) {
  for (std::uint64_t since : {1799u, 1800u}) {
    SCOPED_TRACE(since);
    // The first pass ends "revoked" and leaves a marker that must not reach the second pass. The
    // job needs no wiping because store() replaces it.
    std::filesystem::remove_all(dir_.path() / "Tolvik");
    Job stored = wk::new_job("tagged", tagged_install().installer_name, kStart - 100);
    stored.first_404 = kStart - since;
    stored.last_status = 404;
    store(stored);
    answer(404);
    answer(409);
    run();
    EXPECT_EQ(job()->first_404, kStart - since);
    EXPECT_EQ(job()->state, since == 1800 ? "not_found" : "revoked");
    // At 1799 seconds the 404 is still retried after 120 seconds, which lets the worker read the
    // queued 409 and end as "revoked".
    if (since == 1799) {
      EXPECT_EQ(env_.waits.back(), 120u);
    }
    env_.waits.clear();
  }
}

TEST_F(Worker, ARetryThatWouldFallAfterTheWindowExpiresTheJobAtOnce) {
  // The anchor leaves 30 seconds of the window. After the 503 the next try would be due in 60,
  // past the deadline, so the worker gives up at once and does not wait.
  Job stored = wk::new_job("tagged", tagged_install().installer_name, kStart - wk::kWindowSecs + 30);
  store(stored);
  answer(503);
  run();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(job()->state, "expired");
  EXPECT_TRUE(env_.waits.empty());
  EXPECT_EQ(env_.tracked("workink_confirm_failed")[0]["reason"], nullptr);
  EXPECT_FALSE(marker());  // the claim is released
}

// Six fails lead to the waits 60, 120, 300, 600, 900 and 1800, and the event arrives during the
// last one.
TEST_F(Worker, AResumeBringsAFailingJobsNextTryTo10Seconds) {
  for (int i = 0; i < 6; ++i) answer(503);
  answer(409);
  bool resumed = false;
  env_.on_wait = [&](std::uint64_t secs) -> std::uint64_t {
    if (secs == 1800 && !resumed) {
      resumed = true;
      env_.event_seen = true;
      return 5;  // woken five seconds into the half hour
    }
    return secs;
  };
  run();
  ASSERT_GE(env_.sent_at.size(), 7u);
  // The sixth request is followed by 5 seconds of waiting until the event and then the shortened
  // delay of 10, so the seventh leaves after 15 seconds instead of 1800.
  EXPECT_EQ(env_.sent_at[6] - env_.sent_at[5], 15u);
}

// A 404 leaves the count of fails at 0, so an event must not bring the next try forward. The wait
// of 120 is cut off after 5 seconds, and the worker has to wait out the other 115 before it sends
// again.
TEST_F(Worker, AResumeChangesNothingWithoutFails) {
  answer(404);
  answer(409);
  env_.on_wait = [&](std::uint64_t secs) -> std::uint64_t {
    env_.event_seen = true;
    return secs == 120 ? 5 : secs;
  };
  run();
  ASSERT_EQ(env_.sent_at.size(), 2u);
  EXPECT_EQ(env_.sent_at[1] - env_.sent_at[0], 120u);
}

// A claim by another app that is 10 seconds old still counts, so the worker looks again after 300
// seconds without sending. The hook plays the other app and confirms during that wait. The job
// then ends with 0 attempts, and the other app's marker must stay untouched.
TEST_F(Worker, AnotherAppsLiveClaimDefersAndAConfirmedMarkerEndsTheJob) {
  wk::write_marker(wk::marker_path(dir_ / "Tolvik"), wk::Marker{"other", "claimed", kStart - 10, std::nullopt});
  bool confirmed_meanwhile = false;
  env_.on_wait = [&](std::uint64_t secs) -> std::uint64_t {
    EXPECT_EQ(secs, 300u);
    confirmed_meanwhile = true;
    wk::write_marker(wk::marker_path(dir_ / "Tolvik"), wk::Marker{"other", "confirmed", kStart + 100, "x"});
    return secs;
  };
  run();
  EXPECT_TRUE(confirmed_meanwhile);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(job()->state, "other_app");
  EXPECT_EQ(job()->attempts, 0u);
  EXPECT_EQ(marker()->app_id, "other");
  EXPECT_TRUE(env_.logged("workink: this PC already confirmed through another Tolvik app; not confirming"));
  EXPECT_EQ(env_.tracked("workink_confirm_failed")[0]["reason"], "pc_confirmed");
}

// Both attempts and shape_logged come from the stored job, so after a restart the count goes on
// from 3 to 4 and the long "first answer" line isn't logged again.
TEST_F(Worker, ALaterReplyAfterARestartIsLoggedAsAnAttempt) {
  Job stored = wk::new_job("tagged", tagged_install().installer_name, kStart - 1000);
  stored.attempts = 3;
  stored.shape_logged = true;
  store(stored);
  answer(409);
  run();
  EXPECT_TRUE(env_.logged("workink: attempt 4: 409"));
}

TEST_F(Worker, ANoAnswerIsARetryWithTheTransportTextAndNoStatus) {
  env_.sender = [] { return wk::send_confirmation("https://127.0.0.1:1", kKey); };
  // The first wait uses up the whole window, so the run ends after a single failed try.
  env_.on_wait = [&](std::uint64_t) -> std::uint64_t { return wk::kWindowSecs; };
  run();
  ASSERT_FALSE(env_.tracked("workink_confirm").empty());
  auto first = env_.tracked("workink_confirm")[0];
  EXPECT_EQ(first["status"], nullptr);
  ASSERT_TRUE(first.contains("error"));
  std::string error = first["error"];
  EXPECT_FALSE(error.empty());
  // The transport's error text goes to the log, the job file and the event, so the key must not
  // appear in it.
  EXPECT_EQ(error.find(kKey), std::string::npos);
  EXPECT_EQ(job()->last_status, std::nullopt);
  EXPECT_EQ(job()->last_error, error);
  // Only a real reply counts as the first answer. A failed connection leaves the flag unset, so
  // the first reply that does arrive still gets its body logged.
  EXPECT_FALSE(job()->shape_logged);
  EXPECT_TRUE(env_.logged("workink: attempt 1: no answer (" + error + ")"));
}

TEST_F(Worker, AMaskedKeyStaysMaskedInLogFileAndEvent) {
  env_.sender = [] { return wk::Reply{std::nullopt, wk::mask_secret("refused by proxy for " + kKey, kKey)}; };
  answer(409);
  // Swaps in the real sender after the first failure, so the second try gets the 409 and ends the
  // job. The masked text must still be in last_error after that.
  env_.on_wait = [&](std::uint64_t secs) -> std::uint64_t {
    env_.sender = [this] { return wk::send_confirmation(server_.origin(), kKey); };
    return secs;
  };
  run();
  EXPECT_TRUE(env_.logged("workink: attempt 1: no answer (refused by proxy for ***)"));
  EXPECT_EQ(env_.tracked("workink_confirm")[0]["error"], "refused by proxy for ***");
  EXPECT_EQ(job()->last_error, "refused by proxy for ***");
}

TEST_F(Worker, ALargeBodyIsReadOnlyTo64KiBAndItsStatusCounts) {
  // 1 << 20 is 1 MiB, sixteen times the limit. Cutting the body short must not turn the reply into
  // a transport error: the 404 still counts as "not_found".
  answer(404, std::string(1 << 20, 'x'));
  answer(409);
  run();
  EXPECT_EQ(env_.tracked("workink_confirm")[0]["result"], "not_found");
  EXPECT_EQ(job()->state, "revoked");
}

// A redirect within the same origin is followed with the key attached. One that leads to another
// host is not followed, and its 302 becomes the reply. The service therefore sees two requests and
// the other server none, and the worker would treat the 302 as a retry.
TEST(WorkinkRedirect, TheKeyGoesOnlyToTheConfiguredOrigin) {
  TlsServer other;
  other.server().Get(".*",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  ASSERT_TRUE(other.start(0, "127.0.0.2"));
  TlsServer service;
  service.server().Get("/_api/ostrel/confirm",
                       [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here"); });
  service.server().Get("/here", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.2:" + std::to_string(other.port()) + "/there");
  });
  ASSERT_TRUE(service.start());
  auto reply = wk::send_confirmation(service.origin(), kKey);
  EXPECT_EQ(reply.status, 302);
  EXPECT_TRUE(other.requests().empty());
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/here");
  EXPECT_EQ(seen[1].header("x-secret-key"), kKey);
  EXPECT_EQ(wk::classify_reply(reply).kind, wk::ReplyClass::Kind::Retry);
}

// Pins which job wins when a stored one meets the facts of the current install. A new job replaces
// an expired one only if the installer name differs and the facts carry the campaign. A done job
// stays whatever the name, and without the campaign the stored job stays as it is.
TEST(WorkinkJobChoice, DecideJobTable) {
  const std::uint64_t now = kStart;
  wk::JobFacts none;
  wk::JobFacts tagged = tagged_install();
  // The name differs from the current installer's on purpose, so it is the state "done", not a
  // matching name, that keeps this job.
  Job stored_done = wk::new_job("tagged", "old (c-abc123-p)", now - 50);
  stored_done.state = "done";
  Job stored_expired = stored_done;
  stored_expired.state = "expired";
  Job same_name = wk::new_job("tagged", tagged.installer_name, now - 50);
  same_name.state = "rejected";

  EXPECT_EQ(wk::decide_job(now, std::nullopt, tagged), wk::new_job("tagged", tagged.installer_name, now));
  EXPECT_EQ(wk::decide_job(now, same_name, tagged), same_name);
  EXPECT_EQ(wk::decide_job(now, stored_done, tagged), stored_done);
  EXPECT_EQ(wk::decide_job(now, stored_expired, tagged), wk::new_job("tagged", tagged.installer_name, now));
  EXPECT_EQ(wk::decide_job(now, stored_expired, none), stored_expired);
  EXPECT_EQ(wk::decide_job(now, std::nullopt, none), std::nullopt);

  // Without an installer tag the recorded install time becomes the anchor. A time of 0 or one in
  // the future can't be used, so now takes its place. An install 90000 seconds ago lies outside
  // the window of 86400 and gives no job.
  wk::JobFacts from_state;
  from_state.analytics = wk::JobFacts::Analytics{now - 1000, "workink"};
  EXPECT_EQ(wk::decide_job(now, std::nullopt, from_state)->anchor, now - 1000);
  from_state.analytics->installed_at = 0;
  EXPECT_EQ(wk::decide_job(now, std::nullopt, from_state)->anchor, now);
  from_state.analytics->installed_at = now + 5;
  EXPECT_EQ(wk::decide_job(now, std::nullopt, from_state)->anchor, now);
  from_state.analytics->installed_at = now - 90'000;
  EXPECT_EQ(wk::decide_job(now, std::nullopt, from_state), std::nullopt);
  // The campaign is compared case-sensitively, so "Workink" doesn't count.
  from_state.analytics = wk::JobFacts::Analytics{now - 1000, "Workink"};
  EXPECT_EQ(wk::decide_job(now, std::nullopt, from_state), std::nullopt);
}

TEST_F(Worker, NoCampaignWritesNothingAndAFinalStoredJobIsLeftAlone) {
  run(wk::JobFacts{});
  EXPECT_FALSE(std::filesystem::exists(wk::job_path(dir_ / "data")));
  EXPECT_TRUE(env_.logs.empty());

  Job done = wk::new_job("tagged", tagged_install().installer_name, kStart - 50);
  done.state = "done";
  store(done);
  // An unchanged write time shows that the worker didn't even rewrite the file with the same
  // content.
  auto before = std::filesystem::last_write_time(wk::job_path(dir_ / "data"));
  run();
  EXPECT_EQ(std::filesystem::last_write_time(wk::job_path(dir_ / "data")), before);
  EXPECT_TRUE(env_.logs.empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Worker, AStoredPendingJobPastItsWindowExpiresWithoutARequest) {
  // The window closed 5 seconds before the start. The worker logs the window line and the give-up
  // line, and nothing else.
  store(wk::new_job("tagged", tagged_install().installer_name, kStart - wk::kWindowSecs - 5));
  run();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(job()->state, "expired");
  ASSERT_EQ(env_.logs.size(), 2u);
  EXPECT_EQ(env_.logs[0].rfind("workink: tagged install, confirm window until ", 0), 0u);
  EXPECT_EQ(env_.tracked("workink_confirm_failed")[0]["reason"], "window_closed");
}

}  // namespace
}  // namespace kvtest
