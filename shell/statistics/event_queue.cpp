#include "shell/statistics/event_queue.hpp"

#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik::statistics {

void push_event(EventQueue& queue, nlohmann::json event) {
  queue.events.push_back(std::move(event));
  while (queue.events.size() > queue.limit) queue.events.pop_front();
  queue.changed = true;
}

EventQueue queue_from_text(std::string_view text) {
  EventQueue queue;
  // The strict reader also bounds the nesting, so a damaged file cannot exhaust the stack when
  // its events are written out again.
  auto parsed = plat::parse_json_strict(strip_bom(text));
  if (!parsed || !parsed->is_array()) return queue;
  for (auto& element : *parsed) {
    if (element.is_object() && element.contains("event")) push_event(queue, std::move(element));
  }
  queue.changed = false;
  return queue;
}

std::string queue_text(const EventQueue& queue) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& e : queue.events) array.push_back(e);
  return pretty_json(array);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tolvik::statistics
