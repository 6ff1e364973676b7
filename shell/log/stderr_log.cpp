/*
 * Points standard output and error at a log file and swaps in a new one once it grows too large.
 * Both entry points take one lock and share a record of the file last opened, which the later size
 * check compares with the live stream.
 */
#include "shell/log/stderr_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/regular_file.hpp"

namespace tolvik {
namespace fs = std::filesystem;

namespace {

struct Redirected {
  fs::path folder;
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex& redirect_mutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may log while the process ends
  return *m;
}

std::optional<Redirected>& redirected() {
  static auto* slot = new std::optional<Redirected>;
  return *slot;
}

void rotate_if_large(const fs::path& folder) {
  const fs::path log = folder / "stderr.log";
  struct stat st {};
  // lstat does not follow a symbolic link, so only a regular file is renamed.
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) > kStderrRotateBytes)
    (void)std::rename(log.c_str(), (folder / "stderr.old.log").c_str());
}

// Caller holds redirect_mutex().
bool open_and_redirect(const fs::path& folder) {
  // Renaming comes first so that the open can create an empty file; until dup2 the streams still
  // write to the renamed one.
  rotate_if_large(folder);
  auto opened = plat::open_regular_file(folder / "stderr.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return false;
  int fd = opened.value().get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Buffered text goes to the old target before the descriptors change.
  std::fflush(stdout);
  std::fflush(stderr);
  // dup2 clears close-on-exec on 1 and 2: children write to the same log, as they should.
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  redirected() = Redirected{folder, st.st_dev, st.st_ino};
  return true;
}

}  // namespace

bool redirect_to_stderr_log(const fs::path& folder) {
  std::lock_guard lock(redirect_mutex());
  return open_and_redirect(folder);
}

void rotate_stderr_log_if_large() {
  std::lock_guard lock(redirect_mutex());
  auto& current = redirected();
  if (!current) return;
  struct stat st {};
  // Another device or inode means standard error now leads elsewhere, and it is left alone.
  if (::fstat(STDERR_FILENO, &st) != 0 || st.st_dev != current->device || st.st_ino != current->inode) return;
  if (static_cast<std::uint64_t>(st.st_size) <= kStderrRotateBytes) return;
  // Copied because the call replaces the record that owns this path.
  fs::path folder = current->folder;
  (void)open_and_redirect(folder);
}

}  // namespace tolvik
