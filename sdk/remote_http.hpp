// What the SDK client's requests to the maker's servers share: one transfer per attempt through
// the program's HTTP client (certificate and host checks always on) and the uniform error text.
#pragma once

#include <string>

#include "platform/http_client.hpp"

namespace sdk {

using HttpResult = plat::Result<plat::HttpResponse, plat::HttpError>;

// "<url>: HTTP <code> <first 300 characters of the reply>" for a status of 400 or above, else
// "<url>: <the client's description>". The caller passes the URL without its query.
std::string http_error_text(const std::string& shown_url, const HttpResult& result);

// A request to the maker's servers with a whole-request time-out.
HttpResult remote_request(plat::HttpRequest request, std::chrono::seconds timeout);

}  // namespace sdk
