// The confirmation request: GET <base>/_api/ostrel/confirm with the request key in
// "x-secret-key". The key goes only to the configured origin: a redirect elsewhere is not
// followed, and its 3xx answer stands as the reply.
#pragma once

#include <string>

#include "shell/workink/reply.hpp"

namespace tolvik::workink {

inline constexpr int kMaxRedirects = 5;

// Blocking, at most 20 s per request. Never throws; a transport failure is a Reply without a
// status whose text has every occurrence of the key masked.
Reply send_confirmation(const std::string& base_url, const std::string& request_key);

}  // namespace tolvik::workink
