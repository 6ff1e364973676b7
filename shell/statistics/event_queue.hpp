// The events waiting to be sent, oldest first, and their file "analytics-queue.json".
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvik::statistics {

inline constexpr std::size_t kQueueLimit = 1000;

// Events are nlohmann::json objects, so every key comes out in byte order.
struct EventQueue {
  std::deque<nlohmann::json> events;
  std::size_t limit = kQueueLimit;
  bool changed = false;  // differs from what was last written to the file
};

// Appends at the back, drops the oldest beyond the limit, marks the queue changed.
void push_event(EventQueue& queue, nlohmann::json event);
// The queue a file's text gives: one whole JSON array (a leading byte-order mark dropped),
// whose objects with a key "event" are pushed in order; anything else in the text, a syntax
// error, a key given twice or nesting beyond the strict reader's limit gives an empty queue.
// The result is marked unchanged.
EventQueue queue_from_text(std::string_view text);
// The file's text: the events front to back, pretty, "[]" when empty.
std::string queue_text(const EventQueue& queue);
// Compact JSON with invalid UTF-8 replaced, as every request body is written.
std::string compact_json(const nlohmann::json& value);

}  // namespace tolvik::statistics
