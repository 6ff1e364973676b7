/*
 * Fills a buffer by repeated getrandom calls, since one call may return fewer bytes than asked or
 * be interrupted by a signal.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/panic.hpp"

namespace plat {

void random_bytes(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      panic("getrandom failed");
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace plat
