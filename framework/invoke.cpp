#include "framework/invoke.hpp"

#include <atomic>

namespace fw {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(const Json& value) {
  if (state_->answered.exchange(true)) return;
  state_->sink(true, value);
}

void Responder::reject(const std::string& error) {
  if (state_->answered.exchange(true)) return;
  state_->sink(false, Json(error));
}

bool Responder::answered() const { return state_->answered.load(); }

}  // namespace fw
