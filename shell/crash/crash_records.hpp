// The stack-frame lines of crash entries and the restart records that the crash-loop rule
// counts. Crash-time code: nothing here throws or panics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

// data_folder() / "restarts.json".
std::filesystem::path restarts_path();

// The restart times of "restarts.json" that still count at now (t <= now + 60 and
// now < t + 600), in file order. Every problem reads as an empty list.
std::vector<std::uint64_t> read_restarts(std::uint64_t now);
// The same over a file's text (a leading byte-order mark is skipped).
std::vector<std::uint64_t> parse_restarts(std::string_view text, std::uint64_t now);

// More than two restarts count at the current time.
bool is_crash_loop();

// One return address and, when it lies in a loaded module, that module's file name and base.
struct StackFrame {
  std::uintptr_t address = 0;
  std::optional<std::string> module;  // file name only
  std::uintptr_t module_base = 0;
};
// "  {:>2}: {module}+0x{offset:x}\n" or "  {:>2}: 0x{address:x}\n" per frame.
std::string format_stack_frames(const std::vector<StackFrame>& frames);
// Resolves raw return addresses to frames through the dynamic loader.
std::vector<StackFrame> resolve_frames(const std::vector<void*>& addresses);
// The calling thread's return addresses (at most 48, this function skipped), formatted.
std::string capture_stack();
// The calling thread's symbolic backtrace, one numbered frame per line.
std::string capture_backtrace();

}  // namespace tolvik
