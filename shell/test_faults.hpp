// What an armed test fault does when it fires (TOLVIK_TEST_PANIC; arming is test_triggers').
#pragma once

#include <cstdint>
#include <string>

namespace tolvik {

// The stderr line of a "gofatal" that could not make the native library fail, by its case.
enum class GofatalOutcome { Returned, NoExport, NotLoaded };
std::string gofatal_line(GofatalOutcome outcome);

// Body of tolvik-test-trigger: sleeps the delay, then fires the fault. "exit" calls exit(2),
// which the exit guard sees; "crash" dereferences a null pointer (a real SIGSEGV, which no exit
// handler sees); "gofatal" calls the loaded native library's SetStorageDir_C with 16 in place of
// its path; any other kind panics with "TOLVIK_TEST_PANIC=<kind>: test panic".
void fire_test_fault(const std::string& kind, std::uint64_t delay_secs);

}  // namespace tolvik
