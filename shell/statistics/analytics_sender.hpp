// Moves queued events to the analytics service: POST {host}/batch/ with at most 200 events,
// oldest first. The thread tolvik-analytics sends every 60 s and backs off after failures; the
// exit flush gives the queue a last chance within a budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "shell/statistics/analytics_client.hpp"

namespace tolvik::statistics {

inline constexpr std::size_t kBatchLimit = 200;
inline constexpr std::chrono::seconds kSenderFirstWait{10};
inline constexpr std::chrono::seconds kSenderInterval{60};
inline constexpr std::chrono::seconds kSenderRequestTimeout{15};
inline constexpr std::chrono::milliseconds kExitFlushMinimum{200};

// One blocking HTTP agent with a whole-request time-out, the shell's user agent and the
// system's (or the build's) certificate checks.
class AnalyticsAgent {
 public:
  explicit AnalyticsAgent(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // The status of the reply; none when no reply came (connection, TLS, time-out).
  std::optional<long> post(const std::string& url, const std::string& body) const;

 private:
  std::chrono::milliseconds timeout_;
};

enum class BatchVerdict { Delivered, Refused, Keep };
// 2xx delivered; 4xx other than 408 and 429 refused for good; everything else (1xx, a redirect,
// which delivers nothing, 408, 429, 5xx, no reply) keeps the batch for a later round.
BatchVerdict batch_verdict(std::optional<long> status);

// {"api_key":…,"batch":[…]}, compact, keys in byte order.
std::string batch_body(const std::string& api_key, const std::vector<nlohmann::json>& events);

enum class SendOutcome { Retry, Done };
// Sends batches until the queue is empty (Done) or a batch is kept (Retry). Gives up at once
// with Retry when another round holds the send lock.
SendOutcome send_batches(AnalyticsClient& client, const AnalyticsAgent& agent);

// The sender's pauses: 10 s before the first round, 60 s after a round that emptied the queue,
// 1, 2, 5, 15, 30, 60, 60 … minutes after failed rounds in a row.
class SenderSchedule {
 public:
  std::chrono::milliseconds next_wait() const { return wait_; }
  void after(SendOutcome outcome);

 private:
  std::chrono::milliseconds wait_ = kSenderFirstWait;
  unsigned failures_ = 0;
};

// The sender's rounds: wait, send, reschedule, save the queue; while go_on() holds. Tests give
// their own wait (an injected clock); the thread waits on the client's wake-up.
void run_sender(AnalyticsClient& client, const std::function<void(std::chrono::milliseconds)>& wait,
                const std::function<bool()>& go_on);
// Body of tolvik-analytics; never returns.
void analytics_sender_loop(AnalyticsClient& client);

// A last send in the thread tolvik-analytics-exit, waited for until the budget is spent, then
// the queue and state saves. A send still running is left behind. The client must outlive it.
void flush_client_on_exit(AnalyticsClient& client, std::chrono::milliseconds budget);

}  // namespace tolvik::statistics
