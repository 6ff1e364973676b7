#include "framework/update/feed_fetch.hpp"

#include <fmt/format.h>

#include "platform/http_client.hpp"

namespace fw::update {

namespace {

// The client's text names the address; the update cycle shows the server's host beside the
// error already, and words of a path ("latest.json") must not decide the error's kind.
std::string without_address(const std::string& text, const std::string& url) {
  const std::string where = " (" + plat::url_without_query(url) + ")";
  if (text.size() >= where.size() && text.compare(text.size() - where.size(), where.size(), where) == 0) {
    return text.substr(0, text.size() - where.size());
  }
  return text;
}

UpdateError from_http_error(const plat::HttpError& e, const FetchRequest& request) {
  using K = plat::HttpError::Kind;
  std::string cause = without_address(e.text, request.url);
  switch (e.kind) {
    case K::Resolve: return {UpdateErrorKind::Network, "dns error", {cause}};
    case K::Connect: return {UpdateErrorKind::Network, "connect error", {cause}};
    case K::Timeout: return {UpdateErrorKind::Timeout, "operation timed out", {cause}};
    case K::Tls: return {UpdateErrorKind::Network, "tls error", {cause}};
    case K::TooLarge:
      return {UpdateErrorKind::TooLarge, fmt::format("the answer is larger than {} bytes", request.max_bytes), {}};
    case K::InvalidUrl: return {UpdateErrorKind::Setting, cause, {}};
    case K::Io: return {UpdateErrorKind::Io, cause, {}};
    default: return {UpdateErrorKind::Network, "error sending request", {cause}};
  }
}

}  // namespace

std::variant<std::string, UpdateError> fetch(const FetchRequest& request, const std::string& status_text) {
  plat::HttpRequest http;
  http.url = request.url;
  http.headers = request.headers;
  http.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
  http.connect_timeout = std::min(http.connect_timeout, http.total_timeout);
  http.max_body = request.max_bytes;
  // Release files often sit behind a CDN's redirect; the client follows https only, and what
  // arrives is checked by its signature anyway.
  http.follow_redirects = true;
  auto response = plat::http_request(http);
  if (!response) return from_http_error(response.error(), request);
  if (response->status < 200 || response->status > 299) {
    return UpdateError{UpdateErrorKind::HttpStatus, fmt::format("{}: status {}", status_text, response->status), {}};
  }
  return std::move(response->body);
}

}  // namespace fw::update
