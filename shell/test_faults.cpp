/*
 * Blocks the calling thread for the delay, then fires the fault chosen by an exact text match. The
 * native fault is the one that may come back: the library or its export can be missing, or the
 * call can return. A line on stderr then tells which it was.
 */
#include "shell/test_faults.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "platform/loaded_library.hpp"
#include "platform/panic.hpp"

namespace tolvik {

namespace {

constexpr const char* kNativeLibrary = "libcorravine.so";
constexpr const char* kStorageExport = "SetStorageDir_C";

[[noreturn]] void segfault() {
  // The volatile write must be carried out, so the compiler can't drop it as useless.
  volatile int* nowhere = nullptr;
  *nowhere = 0;
  // Keeps the noreturn promise should the write not end the process.
  std::abort();
}

void gofatal() {
  auto found = plat::loaded_library_symbol(kNativeLibrary, kStorageExport);
  GofatalOutcome outcome = GofatalOutcome::Returned;
  if (auto* error = std::get_if<plat::LibraryLookupError>(&found)) {
    outcome = *error == plat::LibraryLookupError::NoSymbol ? GofatalOutcome::NoExport : GofatalOutcome::NotLoaded;
  } else {
    // The export takes a C string; 16 is no valid address, so the library's runtime faults.
    using SetStorageDir = void (*)(const char*);
    auto set_storage_dir = reinterpret_cast<SetStorageDir>(std::get<void*>(found));
    set_storage_dir(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(16)));
  }
  // Reached only when the process outlived the attempt.
  std::fprintf(stderr, "%s\n", gofatal_line(outcome).c_str());
  std::fflush(stderr);
}

}  // namespace

std::string gofatal_line(GofatalOutcome outcome) {
  const char* what = "libcorravine.so is not loaded in this process (not the sharing owner)";
  if (outcome == GofatalOutcome::Returned) what = "SetStorageDir_C(0x10) returned: the library recovered the fault";
  if (outcome == GofatalOutcome::NoExport) what = "SetStorageDir_C not found";
  return fmt::format("TOLVIK_TEST_PANIC=gofatal: {}", what);
}

void fire_test_fault(const std::string& kind, std::uint64_t delay_secs) {
  std::this_thread::sleep_for(std::chrono::seconds(delay_secs));
  if (kind == "exit") std::exit(2);
  if (kind == "crash") segfault();
  if (kind == "gofatal") return gofatal();
  // "1", "once" and "loop" end here too: they differ in when they are armed, not in what they do.
  plat::panic(fmt::format("TOLVIK_TEST_PANIC={}: test panic", kind));
}

}  // namespace tolvik
