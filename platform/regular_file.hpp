// Opening the files the app reads and writes. Anyone who can write a folder can put a FIFO or a
// device where a file should be; an ordinary open() of it blocks the caller for good. Every file
// of ours is opened here: without blocking, and only when what is opened is a regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace plat {

// An open descriptor, closed when the object goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

struct OpenError {
  int code = 0;      // errno of the open; ENOENT when the file is missing; EINVAL when not a regular file
  std::string text;  // the system's description, or "is a folder" / "not a regular file"
};

// open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode), then the regular-file check on
// what was opened; the descriptor is made blocking again before it is returned. A FIFO without a
// reader fails at once (ENXIO) for writing and is refused for reading. Links are followed unless
// flags hold O_NOFOLLOW. mode applies with O_CREAT.
Result<FileDescriptor, OpenError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// The whole content of a regular file through open_regular_file; a file above max_bytes is
// refused (code EFBIG) before anything is read, and so is one that grows past it while read.
Result<std::string, OpenError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of bytes (retrying short writes and EINTR); false on the first error (errno kept).
bool write_fully(int fd, const void* bytes, std::size_t size);

}  // namespace plat
