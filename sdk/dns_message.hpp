// The small DNS codec of the domain switch: a TXT query and the TXT texts of a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdk {

// A standard recursive query for the name's TXT record (class IN) with the given id.
std::string build_txt_query(std::uint16_t id, std::string_view name);

// The texts of the reply's TXT answers (the strings of one answer joined, UTF-8 made valid), in
// reply order; none for a malformed reply or an RCODE other than 0 and 3 (3 gives no texts).
std::optional<std::vector<std::string>> parse_dns_txt_reply(std::string_view reply);

// On when a text, trimmed, stripped of surrounding double quotes and trimmed again, is "y" or "Y".
bool switch_texts_on(const std::vector<std::string>& texts);

}  // namespace sdk
