// Where the SDK client reaches the maker: three domains, the API and content hosts, and the
// fallback DNS resolvers. The built-in set comes from the build's settings; tests make their own.
#pragma once

#include <string>
#include <vector>

namespace sdk {

struct Endpoints {
  std::string primary_domain;
  std::string second_domain;
  std::string third_domain;
  std::string api_host;                // host[:port]
  std::string content_host;            // host[:port]
  std::vector<std::string> resolvers;  // "address:port", tried in order
  std::string signing_pubkey;          // the native library's signing key (minisign)

  // "b." + the second domain: the TXT record of the domain switch.
  std::string switch_record() const { return "b." + second_domain; }
  std::string consent_url() const { return "https://" + api_host + "/v2/consent"; }
  std::string content_base() const { return "https://" + content_host + "/native_libs_v2"; }
};

const Endpoints& built_in_endpoints();

}  // namespace sdk
