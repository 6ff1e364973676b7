// A disk that takes no more bytes, for this process, while the object lives: files can still be
// created, but every write to one fails (EFBIG), as on a full disk.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace kvtest {

class FullDisk {
 public:
  FullDisk() {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    active_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    rlimit full = saved_;
    full.rlim_cur = 0;
    active_ = active_ && setrlimit(RLIMIT_FSIZE, &full) == 0;
  }
  ~FullDisk() {
    if (active_) setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
  void (*old_handler_)(int) = nullptr;
};

}  // namespace kvtest
