// The sender against a loopback fake of the analytics service: batches and their exact bytes,
// the status table, the back-off on an injected wait, resending after a restart, the exit flush.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/statistics/analytics_sender.hpp"
#include "shell/statistics/analytics_service.hpp"
#include "tests/statistics/fake_analytics.hpp"
#include "tests/support/full_disk.hpp"

namespace kvtest {
namespace {

namespace st = tolvik::statistics;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Members are destroyed in reverse order, so the client goes before the clock, the server and the
// folder it was built with.
class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    client_ = make_client(fake_.origin(), dir_.path(), clock_);
  }
  // Events of three names in turn, so the daily cap of one name is never reached.
  void track(int n) {
    static const char* kNames[] = {"tick_a", "tick_b", "tick_c"};
    // "n" numbers the events in the order they were tracked, so n 0 is the oldest.
    for (int i = 0; i < n; ++i) client_->track(kNames[i % 3], {{"n", i}});
  }
  // Taken before sending where the order matters, since delivered events leave the queue.
  std::vector<std::string> queued_uuids() {
    std::vector<std::string> out;
    for (const auto& e : client_->queue_snapshot().events) out.push_back(e["uuid"]);
    return out;
  }

  ScratchDir dir_;
  FakeAnalytics fake_;
  ManualClock clock_;
  std::unique_ptr<tolvik::AnalyticsClient> client_;
  const st::AnalyticsAgent agent_{seconds(5)};
};

TEST_F(Sender, FourHundredFiftyEventsGoAs200And200And50OldestFirstWithTheExactBytes) {
  track(450);
  auto queued = client_->queue_snapshot().events;
  auto uuids = queued_uuids();
  EXPECT_EQ(st::send_batches(*client_, agent_), st::SendOutcome::Done);

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::size_t at = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/batch/");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "tolvik-windows/0.3.5");
    std::size_t n = i < 2 ? 200 : 50;
    // The slices start at 0, 200 and 400 of the queue as it was before sending.
    std::vector<nlohmann::json> expected(queued.begin() + at, queued.begin() + at + n);
    // Both sides come from batch_body, so this proves which events went into which request; the
    // literal prefix further down pins the format itself.
    EXPECT_EQ(r.body, st::batch_body(kTestKey, expected));
    at += n;
  }
  EXPECT_EQ(fake_.received_uuids(), uuids);
  EXPECT_TRUE(client_->queue_snapshot().events.empty());

  // The body is compact with every key in byte order, "$" keys before letters.
  const std::string& first = requests[0].body;
  // rfind from position 0 is a test for "starts with". The prefix ends where the first uuid
  // begins, because that value differs from run to run.
  EXPECT_EQ(first.rfind(std::string("{\"api_key\":\"") + kTestKey + "\",\"batch\":[{\"distinct_id\":\"" + kTestInstall +
                            "\",\"event\":\"tick_a\",\"properties\":{\"$os\":\"Linux\",\"app_id\":"
                            "\"kalvora\",\"n\":0},\"timestamp\":\"2026-05-01T10:00:00.000Z\",\"uuid\":\"",
                        0),
            0u)
      << first.substr(0, 300);

  // An empty queue sends nothing.
  EXPECT_EQ(st::send_batches(*client_, agent_), st::SendOutcome::Done);
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(Sender, StatusTable) {
  struct Case {
    int status;
    bool removed;
  };
  // Success and the refusals 400 and 413 remove the batch, as sending it again would not help.
  // Redirects, 408, 429 and the 5xx answers keep it for a later round.
  const Case cases[] = {{200, true},  {204, true},  {400, true},  {413, true},  {301, false}, {302, false},
                        {307, false}, {408, false}, {429, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    // Clears the event that a case with a kept batch leaves behind; otherwise the next case would
    // start with two.
    client_->drop_front(1000);
    fake_.clear();
    fake_.script({c.status});
    track(1);
    auto outcome = st::send_batches(*client_, agent_);
    EXPECT_EQ(outcome, c.removed ? st::SendOutcome::Done : st::SendOutcome::Retry) << c.status;
    EXPECT_EQ(client_->queue_snapshot().events.size(), c.removed ? 0u : 1u) << c.status;
    // A redirect is not followed: its target never sees the batch.
    EXPECT_EQ(fake_.requests().size(), 1u) << c.status;
  }
}

TEST_F(Sender, ATransportFailureKeepsTheBatch) {
  track(3);
  // Stopped after the client got its address, so the connection fails and no status arrives at
  // all.
  fake_.stop();
  EXPECT_EQ(st::send_batches(*client_, agent_), st::SendOutcome::Retry);
  EXPECT_EQ(client_->queue_snapshot().events.size(), 3u);
}

TEST_F(Sender, ARefusedBatchIsDroppedAndTheNextSentAtOnce) {
  track(450);
  // The second batch is refused but the round goes on: the third request, beyond the script,
  // carries the last 50 events.
  fake_.script({200, 413});
  EXPECT_EQ(st::send_batches(*client_, agent_), st::SendOutcome::Done);
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_TRUE(client_->queue_snapshot().events.empty());
}

TEST_F(Sender, BacksOffAfterFailuresInARowAndReturnsTo60SecondsAfterASuccess) {
  track(450);
  auto uuids = queued_uuids();
  // Round 1 uses up the 200 and the first 503, leaving 250 events, and counts as a failure despite
  // its first batch. Rounds 2 to 7 take the other six, and round 8 sends the remaining 250.
  fake_.script({200, 503, 503, 503, 503, 503, 503, 503});
  std::vector<milliseconds> waits;
  std::vector<std::size_t> queued_after;
  int rounds = 0;
  // The waits are recorded and not slept. The first, 10 s, comes before round 1; the last, 60 s,
  // follows the success of round 8.
  st::run_sender(
      *client_, [&](milliseconds d) { waits.push_back(d); },
      [&] {
        if (rounds > 0) queued_after.push_back(client_->queue_snapshot().events.size());
        // Allows nine rounds. The tenth call ends the loop, after it has recorded the queue left
        // by round 9.
        return rounds++ < 9;
      });
  const std::vector<milliseconds> expected = {seconds(10), minutes(1),  minutes(2),  minutes(5), minutes(15),
                                              minutes(30), minutes(60), minutes(60), seconds(60)};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(queued_after, (std::vector<std::size_t>{250, 250, 250, 250, 250, 250, 250, 0, 0}));
  // The fake also counts refused batches: 200 accepted, seven times the same 200 refused, then
  // 250.
  EXPECT_EQ(fake_.received_uuids().size(), 200u + 7 * 200u + 250u);
  // The queue file follows each round that changed the queue.
  EXPECT_EQ(read_text(dir_ / "analytics-queue.json"), "[]");
}

TEST_F(Sender, AWakeEndsALongPauseAndPriorityEventsWake) {
  client_->track("app_started", {});
  EXPECT_FALSE(client_->wake_pending());
  client_->track("app_quit", {});
  EXPECT_TRUE(client_->wake_pending());
  auto t0 = std::chrono::steady_clock::now();
  // The wake is already pending, so this returns at once and uses it up.
  client_->wait_for_wake(minutes(15));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
  EXPECT_FALSE(client_->wake_pending());
  for (const char* name : {"app_first_run", "consent_shown", "consent_accepted", "consent_declined",
                           "uninstall_started", "$identify", "crash_detected"}) {
    client_->track(name, {});
    EXPECT_TRUE(client_->wake_pending()) << name;
    // A wait of zero takes the pending wake, so that the next name is tested on its own.
    client_->wait_for_wake(milliseconds(0));
  }
  for (const char* name : {"daily_active", "window_opened", "app_exited"}) {
    client_->track(name, {});
    EXPECT_FALSE(client_->wake_pending()) << name;
  }
}

TEST_F(Sender, ARoundInProgressElsewhereMakesASecondGiveUp) {
  track(2);
  // Held by the test until its end, so the round must give up on a taken lock and not wait for it.
  std::lock_guard busy(client_->send_lock());
  EXPECT_EQ(st::send_batches(*client_, agent_), st::SendOutcome::Retry);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Sender, ARestartResendsTheQueuedEventsWithTheirUuids) {
  ScratchDir shared;
  st::ClientInputs in;
  in.project_key = kTestKey;
  const std::string origin = fake_.origin();
  in.ingest_setting = origin;
  in.data_folder = dir_.path();
  in.shared_folder = shared.path();
  in.app_version = "1.4.2";
  in.app_id = "kalvora";
  in.clock = clock_.clock();
  auto first = st::build_analytics_client(in);
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) first->client->track("tick", {{"n", i}});
  std::vector<std::string> uuids;
  for (const auto& e : first->client->queue_snapshot().events) uuids.push_back(e["uuid"]);
  fake_.script({503});
  EXPECT_EQ(st::send_batches(*first->client, agent_), st::SendOutcome::Retry);
  // No sender loop runs here, so the queue has to be saved by hand before the restart.
  first->client->save_queue();
  std::string saved = read_text(dir_ / "analytics-queue.json");

  auto second = st::build_analytics_client(in);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->start.new_install);
  second->client->save_queue();  // unchanged since read: the file stays as it was
  EXPECT_EQ(read_text(dir_ / "analytics-queue.json"), saved);
  // The refused batch carried the same uuids; without this they would be counted twice.
  fake_.clear();
  EXPECT_EQ(st::send_batches(*second->client, agent_), st::SendOutcome::Done);
  EXPECT_EQ(fake_.received_uuids(), uuids);
}

TEST_F(Sender, AQueueSaveTheDiskRefusedIsWrittenAtTheNextSave) {
  track(3);
  {
    // While this lives a save must fail. It has to leave the queue marked as unsaved, or the next
    // save would skip the write and lose the events.
    FullDisk full;
    ASSERT_TRUE(full.active());
    client_->save_queue();
  }
  // tick_c is the last of the three events, so finding it means the whole queue was written.
  EXPECT_EQ(read_text(dir_ / "analytics-queue.json").find("tick_c"), std::string::npos);
  client_->save_queue();
  EXPECT_NE(read_text(dir_ / "analytics-queue.json").find("tick_c"), std::string::npos) << "marked as saved";
}

TEST_F(Sender, ExitFlushAgainstAServiceThatNeverAnswersEndsWithinItsBudget) {
  track(5);
  fake_.script({}, 0);
  auto t0 = std::chrono::steady_clock::now();
  st::flush_client_on_exit(*client_, milliseconds(700));
  auto took = std::chrono::steady_clock::now() - t0;
  // The flush uses nearly all of its 700 ms before it gives up on the answer.
  EXPECT_GE(took, milliseconds(650));
  EXPECT_LT(took, seconds(5));  // ends, rather than waiting on the silent service
  EXPECT_EQ(fake_.requests().size(), 1u);
  // Nothing was delivered, so the queue and the state reach the disk as they are.
  EXPECT_EQ(nlohmann::json::parse(read_text(dir_ / "analytics-queue.json")).size(), 5u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "analytics-state.json"));
  // Lets the held request end, without which the worker would keep the send lock.
  fake_.release();
  // The worker left behind ends once its request does; wait for it before the client goes.
  std::lock_guard wait_for_worker(client_->send_lock());
}

TEST_F(Sender, ExitFlushSendsNothingWhenTheSenderHoldsTheRoundUntilTooLittleIsLeft) {
  track(2);
  std::promise<void> holding;
  std::thread sender([&] {
    // Holds the round for 450 of the 550 ms, so about 100 ms remain when the flush gets its turn.
    std::lock_guard round(client_->send_lock());
    holding.set_value();
    std::this_thread::sleep_for(milliseconds(450));
  });
  // Makes sure the lock is taken before the flush starts; otherwise the flush could win the race
  // and send.
  holding.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  st::flush_client_on_exit(*client_, milliseconds(550));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
  sender.join();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(nlohmann::json::parse(read_text(dir_ / "analytics-queue.json")).size(), 2u);
}

TEST_F(Sender, ExitFlushWhileIdleSendsAtOnce) {
  track(3);
  st::flush_client_on_exit(*client_, milliseconds(1500));
  EXPECT_EQ(fake_.requests().size(), 1u);
  // The queue is saved after the delivery, so a restart does not send the three events again.
  EXPECT_EQ(read_text(dir_ / "analytics-queue.json"), "[]");
}

}  // namespace
}  // namespace kvtest
