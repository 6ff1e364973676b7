#include "platform/flush_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/work_queue.hpp"

namespace plat {
namespace {

void flush_now(const std::filesystem::path& file) {
  // A file that is gone or replaced since needs nothing from us: its replacement queued its own.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::path folder = file.parent_path();
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Flushes asked for and finished, for flush_queued. Never destroyed, like the queue: its thread
// may still be flushing while the process exits.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
};

Progress& progress() {
  static auto* p = new Progress;
  return *p;
}

WorkQueue& flushes() {
  static auto* q = new WorkQueue("flush-queue");
  return *q;
}

void flush_and_count(const std::filesystem::path& file) {
  flush_now(file);
  Progress& p = progress();
  std::lock_guard lock(p.mutex);
  ++p.done;
  p.changed.notify_all();
}

}  // namespace

void flush_later(std::filesystem::path file) {
  {
    Progress& p = progress();
    std::lock_guard lock(p.mutex);
    ++p.queued;
  }
  auto job = [file] { flush_and_count(file); };
  if (!flushes().post(job)) job();
}

bool flush_queued(std::chrono::milliseconds limit) {
  Progress& p = progress();
  std::unique_lock lock(p.mutex);
  std::uint64_t target = p.queued;
  return p.changed.wait_for(lock, limit, [&] { return p.done >= target; });
}

}  // namespace plat
