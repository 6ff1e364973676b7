/*
 * Sends the confirmation GET and follows redirects in its own loop, so that each target is checked
 * before the key header is sent again. One request object serves the loop and only its URL
 * changes, which keeps the headers, time limit and body cap the same on each hop. It ends with the
 * first answer that is not followed or with the masked transport error.
 */
#include "shell/workink/transport.hpp"

#include <glib.h>

#include <chrono>

#include "platform/http_client.hpp"
#include "shell/log/user_agent.hpp"

namespace tolvik::workink {

namespace {

// scheme://host[:port] of an absolute URL; "" when it has none.
std::string origin_of(const std::string& url) {
  std::string bare = plat::url_without_query(url);
  auto scheme_end = bare.find("://");
  if (scheme_end == std::string::npos) return "";
  auto path = bare.find('/', scheme_end + 3);
  return path == std::string::npos ? bare : bare.substr(0, path);
}

// The redirect's target when it stays on the origin (a path, or an absolute URL there).
std::optional<std::string> same_origin_target(const std::string& origin, const std::string& location) {
  // A "//host/x" location begins with a slash but names a host, so it is left to the origin check.
  if (location.starts_with("/") && !location.starts_with("//")) return origin + location;
  if (!origin.empty() && origin_of(location) == origin) return location;
  return std::nullopt;
}

}  // namespace

Reply send_confirmation(const std::string& base_url, const std::string& request_key) {
  plat::HttpRequest request;
  request.method = "GET";
  request.url = base_url + "/_api/ostrel/confirm";
  request.headers = {{"x-secret-key", request_key}, {"User-Agent", user_agent()}};
  request.total_timeout = std::chrono::seconds(20);
  request.max_body = kMaxReplyBytes;
  request.cut_at_max_body = true;
  const std::string origin = origin_of(base_url);

  for (int redirects = 0;; ++redirects) {
    auto response = plat::http_request(request);
    if (!response) return Reply{std::nullopt, mask_secret(response.error().text, request_key)};
    auto status = static_cast<std::uint16_t>(response->status);
    std::string location = response->header("location");
    bool redirect = status >= 300 && status <= 399 && !location.empty();
    auto target = redirect ? same_origin_target(origin, location) : std::nullopt;
    // Redirects are followed at counts 0 to 4; a sixth one stands as the reply.
    if (target && redirects < kMaxRedirects) {
      request.url = *target;
      continue;
    }
    std::string body = std::move(response->body);
    if (!g_utf8_validate_len(body.data(), body.size(), nullptr)) body.clear();
    return Reply{status, std::move(body)};
  }
}

}  // namespace tolvik::workink
