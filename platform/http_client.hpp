// One HTTP client for every request the program makes (libcurl). Certificate and host-name
// checks are always on; the CA is the build's (config::build_settings().ca_file) or the system's
// store. Only https is spoken, except plain http to a loopback address when a request allows it.
// Redirects are not followed unless asked for, and then only to https. Thread-safe: each call is
// its own transfer; the blocking call returns within total_timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace plat {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_body = 1u << 20;  // larger answers fail with TooLarge
  bool cut_at_max_body = false;     // instead: keep the first max_body bytes and end the transfer there
  bool follow_redirects = false;    // at most 5, https only
  bool allow_loopback_http = false;
  // When set, the body goes here chunk by chunk instead of into the response; false aborts (Io).
  std::function<bool(std::string_view)> sink;
  // Checked while the transfer runs; true ends it with Cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the last response; names in lower case
  std::string body;     // empty when a sink took it
  std::string final_url;
  // The first value of a header (name in any case), or "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { InvalidUrl, Resolve, Connect, Timeout, Tls, TooLarge, Redirect, Cancelled, Io, Transfer };
  Kind kind = Kind::Transfer;
  // "<what failed> (<scheme>://<host>[:port]<path>)": never the query, which may carry keys.
  std::string text;
};

Result<HttpResponse, HttpError> http_request(const HttpRequest& request);

// scheme://host[:port]/path of a URL, without query or fragment; "" when it does not parse.
std::string url_without_query(const std::string& url);

// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace plat
