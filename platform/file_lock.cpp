/*
 * Holds one flock through a descriptor that the object owns. open() yields an unlocked object,
 * try_lock() asks for the lock without waiting, and release(), which the destructor and move
 * assignment also run, gives up lock and file together. fd_ is -1 while nothing is open.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace plat {

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // This object's own file goes first, or overwriting fd_ would leak it with its lock still
    // held.
    release();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

std::variant<FileLock, std::string> FileLock::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  // fstat looks at the descriptor already opened, so swapping the path afterwards cannot change
  // the verdict.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return std::string("lock file is not a regular file of this user");
  }
  return FileLock(fd);
}

std::variant<FileLock::Attempt, std::string> FileLock::try_lock() {
  if (fd_ < 0) return std::string("lock file is not open");
  if (held_) return Attempt::Acquired;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return Attempt::Acquired;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Attempt::Busy;
    return std::string(std::strerror(errno));
  }
}

void FileLock::release() {
  if (fd_ < 0) return;
  if (held_) (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace plat
