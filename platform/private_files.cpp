/*
 * Creates private folders and new files, and compares a file with expected bytes. The two creating
 * functions insist on a name that is not taken yet and report failures as text, while file_holds
 * answers false for a file it cannot open or read.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace plat {

std::variant<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& parent,
                                                                     const std::string& prefix) {
  // mkdtemp needs the six X characters at the end and replaces them in place, so it gets a
  // writable, null-terminated copy.
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    return std::string("cannot create a folder in ") + parent.string() + ": " + std::strerror(errno);
  return std::filesystem::path(buffer.data());
}

std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // The umask applies here: mode 0755 under umask 0077 starts as 0700, and the chmod at the end
  // brings back 0755.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::string("cannot create ") + path.string() + ": " + std::strerror(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = std::string("cannot write ") + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return error;
    }
    // write may take only part of the bytes; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  int saved = errno;
  // The file is closed even when fsync failed, and the message uses the errno of whichever call
  // failed first.
  if (::close(fd) != 0 || !synced) {
    return std::string("cannot write ") + path.string() + ": " + std::strerror(synced ? errno : saved);
  }
  // The umask may have taken bits the file needs (an installer must stay executable).
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::string("cannot set the mode of ") + path.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

bool file_holds(const std::filesystem::path& path, std::string_view bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
  // rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == bytes.size();
  std::vector<char> chunk(1 << 16);
  std::size_t offset = 0;
  while (same) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) same = false;
    if (n <= 0) break;
    auto got = static_cast<std::size_t>(n);
    // The length test comes first so that memcmp stays inside bytes if the file grows meanwhile:
    // with 100 bytes expected and already matched, 20 more make 120 and give false.
    same = offset + got <= bytes.size() && std::memcmp(chunk.data(), bytes.data() + offset, got) == 0;
    offset += got;
  }
  ::close(fd);
  // A file that shrank after fstat ends early with same still true; the offset reveals it.
  return same && offset == bytes.size();
}

}  // namespace plat
