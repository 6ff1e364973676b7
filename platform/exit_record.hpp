// Exit records: a deliberate end tells whoever waits for the process how it ended. The record is
// a file in the per-user runtime folder, "<start time> <code>", named after the process id; the
// start time keeps a record from speaking for a later process that got the same id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace plat {

// The code a segmentation fault leaves, as the platform reports an access violation.
inline constexpr std::uint32_t kAccessViolationCode = 0xC0000005;

// Only a private folder: a record planted by another user would speak for our process.
std::filesystem::path exit_record_path(pid_t pid);

// Records are written only while a reader runs: a process of this user one of whose arguments is
// reader_argument followed by this process's id. Nobody else would ever read (and remove) them.
//
// Installed once per process: exit() then writes the record by itself, and a segmentation fault
// leaves kAccessViolationCode before the process dies of it. A record an earlier process with the
// same id left behind is removed.
void install_exit_record(std::string reader_argument);
// For deliberate ends that bypass exit() (_exit after a report, a hang): writes code now.
void write_exit_record(int code, const std::string& reader_argument);

// The code recorded for pid when its record matches start_time; the record is removed once read.
std::optional<std::uint32_t> take_exit_record(pid_t pid, std::uint64_t start_time);

}  // namespace plat
