/*
 * Turns the build settings into one Endpoints object shared by the whole process. The first call
 * builds it, splitting the comma-separated resolver list on the way, and later calls return the
 * same object.
 */
#include "sdk/endpoints.hpp"

#include "config/build_settings.hpp"

namespace sdk {

namespace {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto item = text.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Empty items are dropped, so "a:53, ,b:53" gives two entries.
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

}  // namespace

const Endpoints& built_in_endpoints() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static const auto* endpoints = new Endpoints([] {
    const auto& s = config::build_settings();
    // Filled by position: the order must follow the fields of Endpoints, and two swapped strings
    // would still compile.
    return Endpoints{std::string(s.maker_domain),      std::string(s.maker_domain_2),     std::string(s.maker_domain_3),
                     std::string(s.maker_api_host),    std::string(s.maker_content_host), split_list(s.dns_resolvers),
                     std::string(s.sdk_signing_pubkey)};
  }());
  return *endpoints;
}

}  // namespace sdk
