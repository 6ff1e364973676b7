// The URLs to try for one of the maker's URLs: the URL itself (under the second domain while the
// DNS domain switch is on), then the same URL under the third domain.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/endpoints.hpp"

namespace sdk {

// Every occurrence of the primary domain's text replaced, left to right, without overlaps.
std::string replace_primary_domain(std::string_view url, std::string_view primary, std::string_view domain);

// One URL when it does not hold the primary domain (the switch is then not asked), else two.
std::vector<std::string> mirror_urls(const std::string& url, const Endpoints& endpoints,
                                     const std::function<bool()>& switch_on);

}  // namespace sdk
