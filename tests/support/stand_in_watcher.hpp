// A process that looks like the watcher of another process (its command line holds
// "--watch-owner=<pid>"), for tests where the test itself waits for the owner: an exiting owner
// leaves its exit record only while a watcher of it runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "platform/process.hpp"

namespace kvtest {

class StandInWatcher {
 public:
  explicit StandInWatcher(pid_t owner) {
    // sh stays in place (it waits in a builtin), so its $0 stays on the command line.
    plat::SpawnOptions options;
    options.quiet = true;
    auto spawned =
        plat::spawn_process({"/bin/sh", "-c", "sleep 60 & wait", "--watch-owner=" + std::to_string(owner)}, options);
    pid_ = spawned.ok() ? spawned.pid : -1;
  }
  ~StandInWatcher() {
    if (pid_ <= 0) return;
    for (pid_t child : plat::descendant_processes(pid_)) plat::kill_process(child, SIGKILL);
    plat::kill_process(pid_, SIGKILL);
    plat::wait_process(pid_, 5000);
  }
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace kvtest
