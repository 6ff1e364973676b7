// What a process tree costs, read from /proc: proportional and anonymous memory, threads, CPU
// time and context switches (each wake-up of a thread that then sleeps again is one).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvbench {

struct TreeStats {
  long pss_kb = 0;
  long anon_kb = 0;  // private anonymous memory (heap, stacks), Anonymous: in smaps_rollup
  int processes = 0;
  int threads = 0;
  std::uint64_t cpu_ticks = 0;  // user + system, in clock ticks
  std::uint64_t switches = 0;   // voluntary + involuntary, summed over every thread
  std::string breakdown;        // "name PSS MB, ..." per process
};

// The root and every process it started.
std::vector<pid_t> tree_of(pid_t root);

// Several roots together (the app and the processes it started), read as one.
TreeStats read_tree(const std::vector<pid_t>& roots);

}  // namespace kvbench
