/*
 * Supplies the evidence for crash entries: stack text for the calling thread and the count of
 * recent automatic restarts. Stack capture collects raw return addresses, resolves them to modules
 * and formats them, with raw addresses standing in where nothing resolves. The restart list is
 * read from disk on every check, so separate processes that share a data folder judge by the same
 * record.
 */
#include "shell/crash/crash_records.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "platform/strict_json.hpp"
#include "shell/crash/crash_context.hpp"
#include "shell/log/clock.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

std::filesystem::path restarts_path() { return data_folder() / "restarts.json"; }

std::vector<std::uint64_t> parse_restarts(std::string_view text, std::uint64_t now) {
  text = strip_bom(text);
  auto value = plat::parse_json_strict(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::uint64_t> all;
  all.reserve(value->size());
  for (const auto& element : *value) {
    // One negative, fractional or non-numeric element discards the whole list, not just itself.
    if (!element.is_number_unsigned()) return {};
    all.push_back(element.get<std::uint64_t>());
  }
  std::vector<std::uint64_t> kept;
  for (auto t : all) {
    // t <= now + 60 and now < t + 600, without overflow at the ends of the range.
    bool not_too_far_ahead = t <= now || t - now <= 60;
    // The order test comes first because unsigned subtraction would wrap. At now = 1000, times
    // from 401 to 1060 count; 400 is exactly 600 seconds old and 1061 is too far ahead.
    bool recent = t >= now || now - t < 600;
    if (not_too_far_ahead && recent) kept.push_back(t);
  }
  return kept;
}

std::vector<std::uint64_t> read_restarts(std::uint64_t now) {
  auto file = read_file_bytes(restarts_path());
  if (file.status != ReadStatus::Loaded) return {};
  return parse_restarts(file.bytes, now);
}

// The same threshold as run_crash_loop_guard: three counted restarts make a loop.
bool is_crash_loop() { return read_restarts(now_unix_secs()).size() > 2; }

std::string format_stack_frames(const std::vector<StackFrame>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (f.module) {
      // The offset from the module's base stays the same wherever the loader places the module, so
      // entries from different runs can be compared.
      out += fmt::format("  {:>2}: {}+0x{:x}\n", i, *f.module, f.address - f.module_base);
    } else {
      out += fmt::format("  {:>2}: 0x{:x}\n", i, f.address);
    }
  }
  return out;
}

std::vector<StackFrame> resolve_frames(const std::vector<void*>& addresses) {
  std::vector<StackFrame> frames;
  frames.reserve(addresses.size());
  for (void* address : addresses) {
    StackFrame frame;
    frame.address = reinterpret_cast<std::uintptr_t>(address);
    Dl_info info{};
    // When no module matches, the frame keeps just its address and is printed in the plain form.
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fbase != nullptr) {
      std::string_view path = info.dli_fname;
      auto slash = path.rfind('/');
      frame.module = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
      frame.module_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string capture_stack() {
  // Room for this function's own frame, skipped below, plus 48 callers.
  void* raw[49];
  int n = backtrace(raw, 49);
  std::vector<void*> addresses;
  for (int i = 1; i < n; ++i) addresses.push_back(raw[i]);
  return format_stack_frames(resolve_frames(addresses));
}

std::string capture_backtrace() {
  void* raw[128];
  int n = backtrace(raw, 128);
  // backtrace_symbols returns one allocated block holding both the pointers and their strings, so
  // a single free releases it. It returns null on failure, and the raw addresses are then printed.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(raw, n), &std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    // Frame 0 is this function and is skipped; i - 1 makes the printed numbers start at 0.
    out += fmt::format("{:>4}: {}", i - 1, symbols ? symbols.get()[i] : fmt::format("{}", raw[i]));
  }
  return out;
}

}  // namespace tolvik
