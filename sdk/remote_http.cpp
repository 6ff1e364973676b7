/*
 * Sends one request under a single overall time limit and turns its outcome, a reply or a client
 * error, into one line of text that begins with the URL.
 */
#include "sdk/remote_http.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace sdk {

namespace {
constexpr std::size_t kErrorBodyChars = 300;
}

std::string http_error_text(const std::string& shown_url, const HttpResult& result) {
  if (result.ok()) {
    const std::string body = plat::utf8_lossy(result->body, plat::InvalidUtf8::EachByte);
    return fmt::format("{}: HTTP {} {}", shown_url, result->status, plat::first_chars(body, kErrorBodyChars));
  }
  return fmt::format("{}: {}", shown_url, result.error().text);
}

HttpResult remote_request(plat::HttpRequest request, std::chrono::seconds timeout) {
  request.total_timeout = timeout;
  // Connecting may not outlast the whole request: with a timeout of 5 s, a connect limit of 10 s
  // drops to 5000 ms, while one of 2 s stays.
  request.connect_timeout = std::min<std::chrono::milliseconds>(request.connect_timeout, timeout);
  return plat::http_request(request);
}

}  // namespace sdk
