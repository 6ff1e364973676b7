#include "sdk/mirror_urls.hpp"

namespace sdk {

std::string replace_primary_domain(std::string_view url, std::string_view primary, std::string_view domain) {
  if (primary.empty()) return std::string(url);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = url.find(primary, pos);
    if (hit == std::string_view::npos) break;
    out.append(url.substr(pos, hit - pos));
    out.append(domain);
    pos = hit + primary.size();
  }
  out.append(url.substr(pos));
  return out;
}

std::vector<std::string> mirror_urls(const std::string& url, const Endpoints& endpoints,
                                     const std::function<bool()>& switch_on) {
  auto alternative = replace_primary_domain(url, endpoints.primary_domain, endpoints.third_domain);
  if (alternative == url) return {url};
  auto first = switch_on() ? replace_primary_domain(url, endpoints.primary_domain, endpoints.second_domain) : url;
  return {first, alternative};
}

}  // namespace sdk
