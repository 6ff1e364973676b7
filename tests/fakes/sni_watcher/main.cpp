// Stand-alone watcher for whole-program tests: owns org.kde.StatusNotifierWatcher on the session
// bus until it is terminated, and prints "ready" once it does.
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "tests/fakes/sni_watcher/fake_watcher.hpp"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kv_test::FakeWatcher watcher;
  if (!watcher.own()) {
    std::fputs("cannot own org.kde.StatusNotifierWatcher\n", stderr);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
