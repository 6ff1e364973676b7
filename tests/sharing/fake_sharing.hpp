// A fake clock for the sharing loop: sleeping moves time on at once. When a deadline is set, the
// first sleep that reaches it advances the status's generation, which ends the run under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/sharing/sharing_status.hpp"

namespace kvtest {

class FakeSharingClock final : public tolvik::SharingClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit FakeSharingClock(tolvik::SharingStatus* status = nullptr) : status_(status) {}

  time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    now_ += d;
    if (action_ && now_ >= action_at_) std::exchange(action_, nullptr)();
    if (status_ && deadline_ && now_ >= *deadline_) {
      deadline_.reset();
      ++status_->generation;
    }
  }
  std::uint64_t wall_subsec_nanos() override { return subsec_; }
  std::uint64_t unix_secs() override {
    return 1'700'000'000 +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count());
  }

  void advance(std::chrono::nanoseconds d) { now_ += d; }
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  double elapsed_secs() const { return std::chrono::duration<double>(elapsed()).count(); }
  // Ends the run once this much more fake time has passed.
  void stop_after(std::chrono::nanoseconds d) { deadline_ = now_ + d; }
  // Runs fn once, in the first sleep that reaches this much fake time.
  void on_reaching(std::chrono::nanoseconds d, std::function<void()> fn) {
    action_at_ = start_ + d;
    action_ = std::move(fn);
  }
  // 20 gives p = 100: waits of exactly their nominal length.
  void set_subsec(std::uint64_t n) { subsec_ = n; }

 private:
  tolvik::SharingStatus* status_;
  time_point start_ = time_point{} + std::chrono::hours(1000);
  time_point now_ = start_;
  std::optional<time_point> deadline_;
  std::uint64_t subsec_ = 20;
  time_point action_at_{};
  std::function<void()> action_;
};

// Records what the status sends to the statistics.
struct StatsRecorder {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> properties;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  tolvik::SharingStats sink() {
    return {[this](const std::string& n, const nlohmann::ordered_json& v) { properties.emplace_back(n, v); },
            [this](const std::string& n, const nlohmann::ordered_json& v) { events.emplace_back(n, v); }};
  }
};

}  // namespace kvtest
