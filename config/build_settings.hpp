// The settings this build was made with: keys, hosts and domains. Each executable links exactly
// one definition (the shipped values in Kalvora, the test values in Kalvora-test and the tests),
// generated from cmake/BuildSettings.cmake. A blank key switches its feature off.
#pragma once

#include <string_view>

namespace config {

struct BuildSettings {
  std::string_view version;
  // The shell's own version: the project's, also in the test build of the "next release".
  std::string_view shell_version;
  std::string_view sdk_api_key;
  std::string_view maker_domain;
  std::string_view maker_domain_2;
  std::string_view maker_domain_3;
  std::string_view maker_api_host;      // host[:port], reached over https
  std::string_view maker_content_host;  // host[:port], reached over https
  std::string_view dns_resolvers;       // "address:port,address:port"
  std::string_view sdk_signing_pubkey;  // base64 of a minisign .pub file
  std::string_view identifier_prefix;
  std::string_view analytics_key;
  std::string_view analytics_ingest_host;  // a bare host (https) or an origin
  std::string_view analytics_asset_host;
  std::string_view confirm_base_url;
  std::string_view confirm_request_key;
  std::string_view update_host;           // host[:port], reached over https
  std::string_view update_fallback_host;  // host[:port], reached over https
  std::string_view update_pubkey;         // base64 of a minisign .pub file
  std::string_view update_pubkey_2;
  std::string_view product_sites;  // "app-id=host,app-id=host"
  std::string_view ipc_origin;
  std::string_view ca_file;  // blank: the system's CA store
  // The updater's waits and idle threshold are divided by this ("1" when shipped); the test
  // build's whole-program tests run a day's update cycle in a moment with it.
  std::string_view update_time_divisor;
};

// Thread-safe; the same object for the whole run.
const BuildSettings& build_settings();

}  // namespace config
