/*
 * Runs one blocking HTTP request on a fresh libcurl handle. http_request() checks the URL, sets
 * the options and performs the transfer; meanwhile libcurl calls on_header, on_body and
 * on_progress, which share one Transfer on the stack. A callback can only stop the transfer, so it
 * notes the reason in that struct, and http_request() reads those notes before turning the curl
 * code into an HttpError. Error texts carry the address without its query.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "config/build_settings.hpp"

namespace plat {
namespace {

// libcurl's global set-up (and with it OpenSSL's) happens once, before the first transfer.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct UrlParts {
  std::string scheme, host, port, path;
};

// Splits the URL with libcurl's own parser, the one the transfer uses, so the checks and the
// connection agree on the host. A part the URL lacks stays empty, including a port not written
// out; a missing host means failure.
bool parse_url(const std::string& url, UrlParts& out) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart p, std::string& to) {
    char* text = nullptr;
    if (curl_url_get(h.get(), p, &text, 0) == CURLUE_OK && text) to = text;
    curl_free(text);
  };
  part(CURLUPART_SCHEME, out.scheme);
  part(CURLUPART_HOST, out.host);
  part(CURLUPART_PORT, out.port);
  part(CURLUPART_PATH, out.path);
  out.scheme = lower(out.scheme);
  return !out.host.empty();
}

// State of one transfer, reached by the callbacks through a raw pointer. It must stay put until
// curl_easy_perform returns, and so must the request it points to.
struct Transfer {
  const HttpRequest* request;
  HttpResponse response;
  std::size_t received = 0;
  bool too_large = false;
  bool sink_failed = false;
  bool cut = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Counted before anything is stored, so the limit also covers bodies handed to a sink, where
  // response.body stays empty.
  t->received += n;
  if (t->received > t->request->max_body) {
    if (t->request->cut_at_max_body && !t->request->sink) {
      // Keeps just the part that still fits. With max_body 10, 8 bytes received and a chunk of 5,
      // received becomes 13 and 5 - (13 - 10) = 2 bytes are appended.
      t->response.body.append(data, n - (t->received - t->request->max_body));
      t->cut = true;
    } else {
      t->too_large = true;
    }
    // Returning fewer bytes than given makes libcurl stop with CURLE_WRITE_ERROR; the flags tell
    // the three causes apart.
    return 0;
  }
  if (t->request->sink) {
    if (!t->request->sink(std::string_view(data, n))) {
      t->sink_failed = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Every response of a redirect chain starts over with its status line.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return n;
  }
  // The first colon splits the line, so a value may contain more of them. The blank line that ends
  // the headers has none and is passed over.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    return v;
  };
  // Names are stored in lower case, which header() relies on. Repeated headers each keep their own
  // entry, in order of arrival.
  t->response.headers.emplace_back(lower(std::string(trim(line.substr(0, colon)))),
                                   std::string(trim(line.substr(colon + 1))));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which kind_of reports as
  // Cancelled. Without a cancel flag the transfer runs on.
  return t->request->cancel && t->request->cancel->load() ? 1 : 0;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::Kind::Resolve;
    case CURLE_COULDNT_CONNECT: return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return HttpError::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
    // A redirect to anything but https ends here as an unsupported protocol.
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Kind::Redirect;
    case CURLE_ABORTED_BY_CALLBACK: return HttpError::Kind::Cancelled;
    case CURLE_FILESIZE_EXCEEDED: return HttpError::Kind::TooLarge;
    default: return HttpError::Kind::Transfer;
  }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // The prefix alone is not enough, since a DNS name may also begin with "127."; the loop
  // therefore refuses anything but digits and dots.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// Rebuilt from parts, so query, fragment and any user name or password are left out of error
// texts. An unparsable URL gives "".
std::string url_without_query(const std::string& url) {
  UrlParts p;
  if (!parse_url(url, p)) return "";
  return p.scheme + "://" + p.host + (p.port.empty() ? "" : ":" + p.port) + p.path;
}

std::string HttpResponse::header(std::string_view name) const {
  const std::string key = lower(std::string(name));
  // The first of several equal names wins. An absent header and an empty one both give "".
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return "";
}

Result<HttpResponse, HttpError> http_request(const HttpRequest& request) {
  UrlParts parts;
  if (!parse_url(request.url, parts)) return fail(HttpError{HttpError::Kind::InvalidUrl, "invalid URL"});
  const std::string where = " (" + url_without_query(request.url) + ")";
  const bool plain_ok = request.allow_loopback_http && is_loopback_host(parts.host);
  // Plain http needs both the caller's consent and a loopback host; this is settled before any
  // connection is made.
  if (parts.scheme != "https" && !(parts.scheme == "http" && plain_ok))
    return fail(HttpError{HttpError::Kind::InvalidUrl, "only https addresses are allowed" + where});

  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(HttpError{HttpError::Kind::Transfer, "unable to start a transfer" + where});
  CURL* h = curl.get();
  Transfer t{&request, {}, 0, false, false, false};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_ok ? "http,https" : "https");
  // Stricter than the first request: even a loopback http address may redirect only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string_view ca = config::build_settings().ca_file;
  const std::string ca_file(ca);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Lets libcurl refuse early when the announced length is too big. A request that wants a cut
  // body must not fail that way; on_body enforces the limit for it.
  if (!request.cut_at_max_body)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  // The asterisk matches every host, so proxy settings from the environment are ignored.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  // No "Expect: 100-continue" round trip on larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  // A deliberate cut also surfaces as a write error, yet counts as success with the shortened
  // body.
  if (code != CURLE_OK && !(t.cut && code == CURLE_WRITE_ERROR)) {
    // The flags come before kind_of, which would report their CURLE_WRITE_ERROR as a plain
    // Transfer failure.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fail(HttpError{HttpError::Kind::TooLarge, "the answer is larger than allowed" + where});
    if (t.sink_failed) return fail(HttpError{HttpError::Kind::Io, "unable to store the answer" + where});
    return fail(HttpError{kind_of(code), std::string(curl_easy_strerror(code)) + where});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  // The text belongs to the curl handle, so it is copied before the handle is cleaned up on
  // return.
  if (final_url) t.response.final_url = final_url;
  return std::move(t.response);
}

}  // namespace plat
