// "app.log" in the data folder: one line per event, "<unix secs> <message>\n", rotated to
// "app.old.log" when it is above 256 KiB before a line is added.
//
// The functions take the data folder, so they work in every process mode and before and after
// the shell's state exists. The shell's owner stores the folder once its state is built
// (set_app_log_folder); log_line(message) writes there and drops the message before that, which
// is why set-up holds its early messages back as notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvik {

inline constexpr std::uint64_t kAppLogRotateBytes = 262'144;

// Appends one line at the given time. Every failure is silent. Lines of different threads never
// mix: one process-wide lock covers the size check, the rotation and the single O_APPEND write.
void log_line_at(const std::filesystem::path& data_folder, std::uint64_t secs, std::string_view message);
// log_line_at with now_unix_secs().
void log_line(const std::filesystem::path& data_folder, std::string_view message);

// The folder log_line(message) writes to; replaces an earlier one (a test can run several shells).
void set_app_log_folder(const std::filesystem::path& data_folder);
void clear_app_log_folder();
std::optional<std::filesystem::path> app_log_folder();
// log_line into app_log_folder(); dropped while none is set.
void log_line(std::string_view message);

}  // namespace tolvik
