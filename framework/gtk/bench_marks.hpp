// Start-up marks for the benchmark: with TOLVIK_BENCH_MARKS naming a file, the first call from a
// page, the first answer to one and the first window shown are appended there as
// "<mark> <unix ms>". Without it nothing is written.
#pragma once

namespace fw::gtk {

enum class BenchMark { FirstCall, FirstReply, WindowShown };

// Writes the mark the first time it is reached in this process; later calls do nothing.
void bench_mark_once(BenchMark mark);

}  // namespace fw::gtk
