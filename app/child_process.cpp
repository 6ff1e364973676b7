/*
 * Starts programs as child processes and gives the caller a handle to poll or kill each one. The
 * handle owns the pid, and its reaped flag, set by both paths, ensures that a collected pid is
 * neither waited for nor signalled again on destruction.
 */
#include "app/child_process.hpp"

#include <signal.h>

#include "platform/process.hpp"

namespace kalvora {
namespace {

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (!reaped_) kill_and_wait();
  }
  ChildPoll poll() override {
    const plat::ExitStatus st = plat::wait_process(pid_, 0);
    switch (st.kind) {
      case plat::ExitStatus::Kind::TimedOut: return {ChildState::Running, 0, {}};
      case plat::ExitStatus::Kind::Exited: reaped_ = true; return {ChildState::Exited, st.code, {}};
      // Death by signal becomes 128 plus the signal number, as in shells: SIGKILL, 9, gives 137.
      case plat::ExitStatus::Kind::Signaled: reaped_ = true; return {ChildState::Exited, 128 + st.signal, {}};
      case plat::ExitStatus::Kind::Failed: break;
    }
    return {ChildState::Failed, -1, st.error};
  }
  void kill_and_wait() override {
    // A reaped pid may already belong to another process.
    if (reaped_) return;
    plat::kill_process(pid_, SIGKILL);
    (void)plat::wait_process(pid_, -1);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

SpawnChild posix_spawn_child() {
  return [](const std::vector<std::string>& argv, std::string& error) -> std::unique_ptr<ChildProcess> {
    plat::SpawnOptions opts;
    opts.quiet = true;
    opts.search_path = false;
    const plat::Spawned sp = plat::spawn_process(argv, opts);
    if (!sp.ok()) {
      error = sp.error;
      return nullptr;
    }
    return std::make_unique<PosixChild>(sp.pid);
  };
}

}  // namespace kalvora
