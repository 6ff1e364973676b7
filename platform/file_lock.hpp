// An exclusive advisory lock on a file (flock). The kernel frees it when the holder's process
// ends, however it ends, which is what an abandoned named mutex gives on other systems.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace plat {

class FileLock {
 public:
  enum class Attempt { Acquired, Busy };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens (creating, mode 0600) the lock file; only a regular file of this user is accepted,
  // never through a symlink. The parent folder must exist.
  static std::variant<FileLock, std::string> open(const std::filesystem::path& path);

  // One non-blocking try; an error text when the lock cannot be asked for at all.
  std::variant<Attempt, std::string> try_lock();
  bool held() const { return held_; }
  // Releases the lock and closes the file; harmless when nothing is held.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace plat
