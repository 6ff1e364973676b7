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
  std::string command;       // full name as called, e.g. "plugin:tolvik|info" or "get_state"
  Json args = Json::object();  // always an object; the bridge refuses anything else
  std::string window_label;  // label of the calling window
  std::string webview_label;
  std::string origin;        // origin of the calling page, e.g. "kalvora://localhost"
};

// Answers a call exactly once, from any thread. A second answer is ignored.
class Responder {
 public:
  using Sink = std::function<void(bool ok, const Json& value_or_error_text)>;
  explicit Responder(Sink sink);
  void resolve(const Json& value);
  void reject(const std::string& error);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fw
