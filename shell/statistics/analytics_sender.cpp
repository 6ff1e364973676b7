/*
 * Delivers queued events in batches over HTTP and sets the pause before the next round. A batch is
 * copied from the front of the client's queue, posted, and dropped only when the reply settles it,
 * so a failed request leaves it queued. The background loop and the exit flush both go through
 * send_batches, where the client's send lock admits one round at a time.
 */
#include "shell/statistics/analytics_sender.hpp"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/thread.hpp"
#include "shell/log/user_agent.hpp"

namespace tolvik::statistics {

namespace {

constexpr std::array<int, 6> kBackOffMinutes = {1, 2, 5, 15, 30, 60};

bool is_http_url(const std::string& url) { return url.rfind("http://", 0) == 0; }

// The exit flush's one-shot signal; shared with a worker that may outlive the wait.
struct DoneSignal {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void raise() {
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
  }
  void wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m);
    // The condition is tested before sleeping, so a signal raised earlier ends the wait at once.
    cv.wait_until(lock, deadline, [&] { return done; });
  }
};

void exit_flush_worker(AnalyticsClient& client, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  // Waits for a round of the sender thread to end rather than racing it.
  while (true) {
    if (client.send_lock().try_lock()) {
      // The lock is only probed: send_batches takes it itself, and a thread must not lock a
      // std::mutex it already holds.
      client.send_lock().unlock();
      break;
    }
    if (steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Measured after the wait above: with a budget of 1000 ms and 850 ms spent waiting, 150 ms are
  // left, less than the minimum of 200, and nothing is sent. What remains is the time-out of each
  // request, not of the whole round.
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  if (remaining >= kExitFlushMinimum) (void)send_batches(client, AnalyticsAgent(remaining));
}

}  // namespace

std::optional<long> AnalyticsAgent::post(const std::string& url, const std::string& body) const {
  plat::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", user_agent()}};
  request.body = body;
  request.total_timeout = timeout_;
  // Connecting may take 10 s at most and never more than the whole request: 15 s gives 10 s, 500
  // ms stays 500 ms.
  request.connect_timeout = std::min(timeout_, std::chrono::milliseconds(10000));
  request.follow_redirects = false;
  // resolve_ingest_origin lets plain HTTP through only for a loopback host, and this flag goes
  // with such a URL.
  request.allow_loopback_http = is_http_url(url);
  // Only the status counts; the reply body is dropped as it arrives.
  request.sink = [](std::string_view) { return true; };
  auto response = plat::http_request(request);
  if (!response.ok()) return std::nullopt;
  return response->status;
}

BatchVerdict batch_verdict(std::optional<long> status) {
  if (!status) return BatchVerdict::Keep;
  long s = *status;
  if (s >= 200 && s <= 299) return BatchVerdict::Delivered;
  if (s >= 400 && s <= 499 && s != 408 && s != 429) return BatchVerdict::Refused;
  return BatchVerdict::Keep;
}

std::string batch_body(const std::string& api_key, const std::vector<nlohmann::json>& events) {
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = api_key;
  body["batch"] = events;
  return compact_json(body);
}

SendOutcome send_batches(AnalyticsClient& client, const AnalyticsAgent& agent) {
  std::unique_lock round(client.send_lock(), std::try_to_lock);
  if (!round.owns_lock()) return SendOutcome::Retry;
  const std::string url = client.host() + "/batch/";
  while (true) {
    auto events = client.front_events(kBatchLimit);
    if (events.empty()) return SendOutcome::Done;
    auto verdict = batch_verdict(agent.post(url, batch_body(client.api_key(), events)));
    if (verdict == BatchVerdict::Keep) return SendOutcome::Retry;
    // A refused batch leaves the queue like a delivered one; since each pass starts at the front,
    // keeping it would hold up the events behind it.
    client.drop_front(events.size());
  }
}

void SenderSchedule::after(SendOutcome outcome) {
  if (outcome == SendOutcome::Retry) {
    // The index is the number of failures before this one: the third in a row finds 2 and waits 5
    // minutes. From the sixth on it stays at the last entry, 60 minutes.
    std::size_t index = std::min<std::size_t>(failures_, kBackOffMinutes.size() - 1);
    wait_ = std::chrono::minutes(kBackOffMinutes[index]);
    ++failures_;
  } else {
    wait_ = kSenderInterval;
    failures_ = 0;
  }
}

void run_sender(AnalyticsClient& client, const std::function<void(std::chrono::milliseconds)>& wait,
                const std::function<bool()>& go_on) {
  const AnalyticsAgent agent(kSenderRequestTimeout);
  SenderSchedule schedule;
  while (go_on()) {
    wait(schedule.next_wait());
    schedule.after(send_batches(client, agent));
    client.save_queue();
  }
}

void analytics_sender_loop(AnalyticsClient& client) {
  // A wake-up ends the pause early, a back-off pause included; the failure count falls back to
  // zero only after a round that empties the queue.
  run_sender(
      client, [&](std::chrono::milliseconds d) { client.wait_for_wake(d); }, [] { return true; });
}

void flush_client_on_exit(AnalyticsClient& client, std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  auto done = std::make_shared<DoneSignal>();
  AnalyticsClient* target = &client;
  auto started = plat::spawn_thread("tolvik-analytics-exit", [target, deadline, done] {
    exit_flush_worker(*target, deadline);
    done->raise();
  });
  // If the thread didn't start, nobody would raise the signal and the wait would use up the whole
  // budget for nothing.
  if (started.ok()) done->wait_until(deadline);
  // The saves come whatever became of the send, so that events still queued can be loaded at the
  // next start.
  client.save_queue();
  client.save_state();
}

}  // namespace tolvik::statistics
