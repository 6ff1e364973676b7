#include "platform/flush_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/thread.hpp"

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

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::filesystem::path> files;
  std::uint64_t queued = 0;  // flushes ever asked for
  std::uint64_t done = 0;    // of which finished, in order
  bool running = false;
};

// Never destroyed: the thread may still be flushing while the process exits.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

void drain() {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.changed.wait(lock, [&] { return !q.files.empty(); });
    std::filesystem::path file = std::move(q.files.front());
    q.files.pop_front();
    lock.unlock();
    flush_now(file);
    lock.lock();
    ++q.done;
    q.changed.notify_all();
  }
}

}  // namespace

void flush_later(std::filesystem::path file) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    if (!q.running) {
      auto started = spawn_thread("flush-queue", drain);
      q.running = started.ok();
    }
    if (q.running) {
      q.files.push_back(std::move(file));
      ++q.queued;
      q.changed.notify_all();
      return;
    }
  }
  flush_now(file);
}

bool flush_queued(std::chrono::milliseconds limit) {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  std::uint64_t target = q.queued;
  return q.changed.wait_for(lock, limit, [&] { return q.done >= target; });
}

}  // namespace plat
