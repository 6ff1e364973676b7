// "stderr.log" in the data folder receives the process's standard output and error (GTK's and
// WebKit's messages, children's output). It is rotated to "stderr.old.log" above 1 MiB: at start,
// and while the app runs, so a chatty run cannot grow it without bound.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvik {

inline constexpr std::uint64_t kStderrRotateBytes = 1'048'576;

// Rotates an oversized stderr.log, opens it for appending and makes it standard output and error.
// False (the streams stay as they were) when it cannot be opened.
bool redirect_to_stderr_log(const std::filesystem::path& folder);

// When standard error is still the stderr.log opened above and has grown above the limit: moves it
// to stderr.old.log and points both streams at a fresh stderr.log. One fstat when nothing is due;
// safe on any thread.
void rotate_stderr_log_if_large();

}  // namespace tolvik
