// What a process tree costs, read from /proc: proportional and anonymous memory, threads, CPU
// time and context switches (each wake-up of a thread that then sleeps again is one).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvbench {

struct TreeStats {
  long pss_kb = 0;
  long anon_kb = 0;  // private anonymous memory (heap, stacks), Anonymous: in smaps_rollup
  int processes = 0;
  int threads = 0;
  std::uint64_t cpu_ticks = 0;              // user + system, in clock ticks
  std::map<pid_t, std::uint64_t> switches;  // per thread: voluntary + involuntary context switches
  std::string breakdown;                    // "name PSS MB, ..." per process
};

// The root and every process it started.
std::vector<pid_t> tree_of(pid_t root);

// Several roots together (the app and the processes it started), read as one.
TreeStats read_tree(const std::vector<pid_t>& roots);

// Wake-ups between two readings: the context switches of every thread alive at the second one
// since the first (all of them for a thread started in between).
std::uint64_t switches_between(const TreeStats& before, const TreeStats& after);

}  // namespace kvbench
