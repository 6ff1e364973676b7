// A loopback fake of the analytics service over TLS (the test CA) that records every request
// and answers /batch/ with scripted statuses; and a client of it on an injected clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/statistics/analytics_client.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/tls_server.hpp"

namespace kvtest {

inline constexpr const char* kTestKey = "phc_testtesttesttesttesttesttesttesttesttesttest";
inline constexpr const char* kTestInstall = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Handlers run on the server's threads while the test thread scripts and releases, so statuses_,
// fallback_ and released_ are touched under mutex_.
class FakeAnalytics {
 public:
  // Answers: statuses taken in order, then `fallback`. A status of 0 stalls until released.
  explicit FakeAnalytics(int port = 0) {
    server_.server().Post("/batch/", [this](const httplib::Request&, httplib::Response& res) {
      int status = next_status();
      if (status == 0) {
        std::unique_lock lock(mutex_);
        // Waiting gives up the mutex, so other requests can still take their status. released_ is
        // not set back, so after a release a status of 0 answers 200 at once.
        cv_.wait(lock, [&] { return released_; });
        status = 200;
      }
      res.status = status;
      // The redirect points back at this same server, so a client that follows it shows up as a
      // further recorded request.
      if (status >= 300 && status < 400) res.set_header("Location", server_.origin() + "/batch/");
      res.set_content("{\"status\":1}", "application/json");
    });
    // Started after the handler is in place, so the first request already finds it.
    started_ = server_.start(port);
  }
  // server_ is declared first and so destroyed last; stopping it here keeps its handlers from
  // using a mutex and condition variable that are already gone.
  ~FakeAnalytics() { stop(); }

  // Stalled handlers are released first, since the server could not finish stopping while one
  // still waits.
  void stop() {
    release();
    server_.stop();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that a handler between testing the flag and going to sleep cannot
      // miss the wake-up.
      released_ = true;
    }
    cv_.notify_all();
  }
  // Replaces what was left of the earlier script. With {500, 0} and fallback 204, the first
  // request gets 500, the second stalls and later ones get 204.
  void script(std::deque<int> statuses, int fallback = 200) {
    std::lock_guard lock(mutex_);
    statuses_ = std::move(statuses);
    fallback_ = fallback;
  }
  bool started() const { return started_; }
  std::string origin() const { return server_.origin(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void clear() { server_.clear_requests(); }
  // The events of every batch received, in order of arrival.
  std::vector<nlohmann::json> batches() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests()) out.push_back(nlohmann::json::parse(r.body)["batch"]);
    return out;
  }
  // An event sent again appears again, so a test can tell a resend from a single delivery.
  std::vector<std::string> received_uuids() const {
    std::vector<std::string> out;
    for (const auto& b : batches())
      for (const auto& e : b) out.push_back(e["uuid"]);
    return out;
  }

 private:
  int next_status() {
    std::lock_guard lock(mutex_);
    if (statuses_.empty()) return fallback_;
    int s = statuses_.front();
    statuses_.pop_front();
    return s;
  }

  TlsServer server_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<int> statuses_;
  int fallback_ = 200;
  bool released_ = false;
};

// A settable wall clock and monotonic clock.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> unix_ms = std::make_shared<std::atomic<std::int64_t>>(1777629600000);
  std::shared_ptr<std::atomic<std::int64_t>> steady_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  // The closures hold the shared counters, not this object, so they outlive it; make_client's
  // default argument is a temporary and relies on that. Copies of a ManualClock move together.
  tolvik::AnalyticsClient::Clock clock() const {
    auto wall = unix_ms;
    auto mono = steady_ms;
    return {[wall] { return wall->load(); },
            [mono] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono->load())); }};
  }
};

// Fills the set-up directly, without the id files or origin rules of build_analytics_client, so a
// test knows the exact ids and common properties.
inline std::unique_ptr<tolvik::AnalyticsClient> make_client(const std::string& host,
                                                            const std::filesystem::path& folder,
                                                            const ManualClock& clock = {}) {
  tolvik::AnalyticsClient::Setup setup;
  setup.host = host;
  setup.api_key = kTestKey;
  setup.install_id = kTestInstall;
  setup.data_folder = folder;
  setup.common_properties = {{"$os", "Linux"}, {"app_id", "kalvora"}};
  setup.clock = clock.clock();
  return std::make_unique<tolvik::AnalyticsClient>(std::move(setup));
}

}  // namespace kvtest
