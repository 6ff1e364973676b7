// The helper's one road to the network: an https GET through the platform HTTP client, with its
// failures turned into UpdateError texts whose words say what failed (the update cycle
// classifies them by those words). A URL's query never appears in a text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/update/update_error.hpp"

namespace fw::update {

struct FetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds timeout{30};
  std::size_t max_bytes = 0;
};

// The body of a 2xx answer. A status outside 2xx gives "<status_text>: status <n>"; a body above
// max_bytes gives kind TooLarge.
std::variant<std::string, UpdateError> fetch(const FetchRequest& request, const std::string& status_text);

}  // namespace fw::update
