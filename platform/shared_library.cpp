#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

Result<void*> load_shared_object_from_bytes(std::string_view bytes, const std::string& display_name) {
  int fd = ::memfd_create(display_name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The memfd stays open for the process: the loader knows objects by their path, and a reused
  // descriptor number would hand back an earlier object (one that failed a symbol check and
  // could not be unloaded) in place of these bytes.
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return fail(std::string(reason ? reason : "dlopen failed, but the system did not report the error"));
  }
  return handle;
}

void* shared_object_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

void close_shared_object(void* handle) {
  if (handle) ::dlclose(handle);
}

}  // namespace plat
