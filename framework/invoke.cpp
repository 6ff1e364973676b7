/*
 * Builds the reply text for a page's call and sees that it is delivered once. Copies of a
 * Responder share one State, so the first answer from any copy wins.
 */
#include "framework/invoke.hpp"

#include <atomic>

namespace fw {

std::string page_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string reply_envelope(bool ok, const Json& value_or_error) {
  if (ok) return page_json_text(Json{{"ok", true}, {"value", value_or_error}});
  // An error object {"code":7} is sent as the string "{\"code\":7}".
  Json error = value_or_error.is_string() ? value_or_error : Json(page_json_text(value_or_error));
  return page_json_text(Json{{"ok", false}, {"error", std::move(error)}});
}

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(const Json& value) {
  // Tests and sets in one step, so two racing threads cannot both reach the sink.
  if (state_->answered.exchange(true)) return;
  state_->sink(reply_envelope(true, value));
}

void Responder::reject(const std::string& error) {
  if (state_->answered.exchange(true)) return;
  state_->sink(reply_envelope(false, Json(error)));
}

bool Responder::answered() const { return state_->answered.load(); }

}  // namespace fw
