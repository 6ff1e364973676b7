// One command call from a page, and the way its answer goes back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace fw {

// Ordered, so replies and event payloads keep the key order their builders give them.
using Json = nlohmann::ordered_json;

struct Invoke {
  std::string command;         // full name as called, e.g. "plugin:tolvik|info" or "get_state"
  Json args = Json::object();  // always an object; the bridge refuses anything else
  std::string window_label;    // label of the calling window
  std::string webview_label;
  std::string origin;  // origin of the calling page, e.g. "kalvora://localhost"
};

// JSON as the page receives it: compact, invalid UTF-8 replaced.
std::string page_json_text(const Json& value);

// The text the page receives for one answer: {"ok":true,"value":...} or {"ok":false,"error":"..."}
// (an error that is not a text arrives as its JSON text).
std::string reply_envelope(bool ok, const Json& value_or_error);

// Answers a call exactly once, from any thread. A second answer is ignored. The sink receives
// the reply envelope, the very text the page reads.
class Responder {
 public:
  using Sink = std::function<void(std::string envelope)>;
  explicit Responder(Sink sink);
  void resolve(const Json& value);
  void reject(const std::string& error);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fw
