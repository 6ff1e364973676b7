/*
 * Opens files without blocking, checks that they are regular, and reads or writes them in full.
 * The check uses fstat on the open descriptor, not the path, so a path replaced after the open
 * cannot change what was checked. The reader goes through open_regular_file, and its
 * FileDescriptor closes the file on each return; errno is saved before that close can overwrite
 * it.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace plat {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// The caller now owns the descriptor; with -1 left behind, the destructor does not close it.
int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<FileDescriptor, OpenError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int raw = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (raw < 0) {
    int err = errno;
    return fail(OpenError{err, std::strerror(err)});
  }
  FileDescriptor fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) {
    int err = errno;
    return fail(OpenError{err, std::strerror(err)});
  }
  if (!S_ISREG(st.st_mode)) return fail(OpenError{EINVAL, S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file"});
  int status = ::fcntl(raw, F_GETFL);
  if (status >= 0) (void)::fcntl(raw, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

Result<std::string, OpenError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular_file(path, O_RDONLY);
  if (!opened.ok()) return fail(opened.error());
  int fd = opened.value().get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    return fail(OpenError{err, std::strerror(err)});
  }
  auto too_large = [](std::string text) { return fail(OpenError{EFBIG, std::move(text)}); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return too_large(fmt::format("file too large ({} bytes)", st.st_size));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return fail(OpenError{err, std::strerror(err)});
    }
    if (n == 0) break;
    // The size from fstat is only a snapshot, so the bytes really read are counted again. With a
    // limit of 10, 8 held and 3 just read, the call fails before appending.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return too_large(fmt::format("file too large (over {} bytes)", max_bytes));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool write_fully(int fd, const void* bytes, std::size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of 0 bytes makes no progress and would loop forever. It sets no errno either, so one
    // is supplied for the caller.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace plat
