// "crash.log" and "hang.log": multi-line entries in one frame, rotated to "<name>.old.log" when
// the file is above 512 KiB before an entry is added.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

inline constexpr std::uint64_t kCrashLogRotateBytes = 524'288;

// The frame: "<utc time> (<secs>) v<version> <description>\n", each further line + "\n", "---\n".
std::string crash_entry(std::uint64_t secs, std::string_view version, std::string_view description,
                        const std::vector<std::string>& lines);

// Appends the whole entry to folder/name with one write and fsyncs it; creates the folder with
// its parents. Every failure is silent. Pass the crash-context data folder.
void append_log_file(const std::filesystem::path& folder, std::string_view name, std::string_view text);

// name with every ".log" replaced by ".old.log".
std::string rotated_log_name(std::string_view name);

}  // namespace tolvik
