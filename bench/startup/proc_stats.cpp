/*
 * Sums the /proc figures of whole process trees into one snapshot and compares two snapshots.
 * read_tree takes the processes from tree_of and adds up their memory, CPU ticks and threads,
 * while switches_between subtracts the per-thread counters. Those counters and the CPU ticks run
 * from the start of each thread or process, so a rate needs two readings of the same roots.
 */
#include "bench/startup/proc_stats.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.hpp"

namespace kvbench {
namespace {

// The key must begin the line, so "voluntary_ctxt_switches:" does not match the nonvoluntary line;
// strtol then stops at any unit. Gives -1 if the key is not found.
long field_kb(const std::string& file, const char* key) {
  std::ifstream in(file);
  std::string line;
  const std::size_t n = std::char_traits<char>::length(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

std::uint64_t cpu_ticks(pid_t pid) {
  auto stat = plat::read_proc_stat(pid);
  return stat ? stat->cpu_ticks.value_or(0) : 0;
}

}  // namespace

std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out = plat::descendant_processes(root);
  out.insert(out.begin(), root);
  return out;
}

TreeStats read_tree(const std::vector<pid_t>& roots) {
  TreeStats stats;
  for (pid_t root : roots) {
    for (pid_t pid : tree_of(root)) {
      const std::string dir = "/proc/" + std::to_string(pid);
      long pss = field_kb(dir + "/smaps_rollup", "Pss:");
      // A process that ended meanwhile or cannot be read adds to none of the totals.
      if (pss < 0) continue;
      stats.pss_kb += pss;
      stats.anon_kb += std::max(0L, field_kb(dir + "/smaps_rollup", "Anonymous:"));
      ++stats.processes;
      stats.cpu_ticks += cpu_ticks(pid);
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
        ++stats.threads;
        const std::string status = task.path().string() + "/status";
        const pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        stats.switches[tid] = static_cast<std::uint64_t>(std::max(0L, field_kb(status, "voluntary_ctxt_switches:"))) +
                              static_cast<std::uint64_t>(std::max(0L, field_kb(status, "nonvoluntary_ctxt_switches:")));
      }
      std::string name;
      std::getline(std::ifstream(dir + "/comm"), name);
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.1f", stats.breakdown.empty() ? "" : ", ", name.c_str(), pss / 1024.0);
      stats.breakdown += part;
    }
  }
  return stats;
}

std::uint64_t switches_between(const TreeStats& before, const TreeStats& after) {
  std::uint64_t total = 0;
  for (const auto& [tid, count] : after.switches) {
    auto earlier = before.switches.find(tid);
    const std::uint64_t base = earlier == before.switches.end() ? 0 : earlier->second;
    // A count that fell, as with a reused thread id, is left out instead of wrapping round. From
    // {10: 40} to {10: 55, 11: 7} the total is 15 + 7 = 22.
    if (count > base) total += count - base;
  }
  return total;
}

}  // namespace kvbench
