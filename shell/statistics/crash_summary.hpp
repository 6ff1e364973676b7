// Short properties describing the last entry of a crash or hang log, for the start-up report.
// Pure text functions: no files, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvik::statistics {

// {"action","kind","message","stack","where"} of the last entry; never fails.
nlohmann::json summarize_crash_entry(std::string_view log_text);
// The first line of the last entry, found as the summary finds it (untrimmed).
std::string last_entry_first_line(std::string_view log_text);
// The unsigned decimal word after the first occurrence of key ("+7" allowed); none otherwise.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key);

}  // namespace tolvik::statistics
