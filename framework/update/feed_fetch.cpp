#include "framework/update/feed_fetch.hpp"

namespace fw::update {

std::variant<std::string, UpdateError> fetch(const FetchRequest&, const std::string&) {
  return UpdateError{UpdateErrorKind::Network, "no HTTP client yet", {}};
}

}  // namespace fw::update
