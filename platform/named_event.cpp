/*
 * Creates a FIFO in the runtime folder, or takes the one already there, and opens it after
 * checking its type and owner.
 */
#include "platform/named_event.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.hpp"

namespace plat {

Result<FileDescriptor> open_named_event(const std::string& name) {
  auto dir = runtime_dir();
  if (!dir) return fail(std::string("no private runtime folder"));
  auto path = *dir / name;
  // EEXIST is normal: another process made the event first and both now share it.
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return fail(std::string(std::strerror(errno)));
  // lstat looks at the entry itself, so a symlink fails the FIFO test.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::getuid())
    return fail(std::string("not a FIFO of this user"));
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  return FileDescriptor(fd);
}

}  // namespace plat
