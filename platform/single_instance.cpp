/*
 * Elects one primary process with a non-blocking exclusive file lock and passes later processes'
 * arguments to it. A claim takes the lock, replaces the socket file, listens, and gives the
 * descriptors to a server object. Starting that server runs a poll loop on its own thread, and an
 * eventfd wakes the loop for stopping. Forwarding connects, sends one length-prefixed JSON message
 * and waits for a one-byte reply, retrying until a deadline.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/regular_file.hpp"
#include "platform/thread.hpp"

namespace plat {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 2000;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fill_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The comparison leaves room for the terminating NUL copied below: with Linux's 108-byte
  // sun_path, the longest path accepted is 107 bytes.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The timeout bounds one wait for readiness, not a whole transfer: it starts anew after a signal
// and for each chunk the callers move.
bool wait_io(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    // A hang-up counts as ready, so the caller's next recv can still fetch remaining data or see
    // the end of the stream.
    if (r > 0) return (p.revents & (events | POLLHUP)) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const std::string& data, int timeout_ms) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_io(fd, POLLOUT, timeout_ms)) return false;
    // MSG_NOSIGNAL makes a closed peer show up as an error return; a plain send would raise
    // SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// End of stream before count bytes is a failure, so a truncated message never reaches the decoder.
bool read_exact(int fd, std::size_t count, std::string* out, int timeout_ms) {
  out->resize(count);
  std::size_t done = 0;
  while (done < count) {
    if (!wait_io(fd, POLLIN, timeout_ms)) return false;
    ssize_t n = ::recv(fd, out->data() + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  nlohmann::json j{{"args", message.args}, {"cwd", message.cwd}};
  // The replace handler substitutes U+FFFD for invalid UTF-8. Under the strict default, an
  // argument such as a file name in another encoding would make dump throw.
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes gets the header 0, 0, 1, 44.
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

bool decode_instance_message(const std::string& json, InstanceMessage* out) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return false;
  // Filled aside and moved out only at the end, so a failed decode leaves the caller's message
  // untouched.
  InstanceMessage m;
  for (const auto& a : *args) {
    if (!a.is_string()) return false;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  *out = std::move(m);
  return true;
}

struct InstanceServer::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::string socket_path;
  ThreadHandle thread;
  // Changed by exchange, so repeated starts spawn one thread and repeated stops join it once.
  std::atomic<bool> running{false};

  void serve(const std::function<void(InstanceMessage)>& on_message) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake descriptor is tested before the listener, so a stop wins over connections still
      // waiting.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      InstanceMessage message;
      bool ok = receive(client, &message);
      // Acknowledged before the callback runs, so the sender waits for receipt and not for
      // whatever on_message does.
      if (ok) write_all(client, "k", kPeerTimeoutMs);
      ::close(client);
      if (ok) on_message(std::move(message));
    }
  }

  static bool receive(int client, InstanceMessage* message) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Another user's process has no say over our instance.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return false;
    std::string header;
    if (!read_exact(client, 4, &header, kPeerTimeoutMs)) return false;
    // Each byte goes through unsigned char first; where char is signed, 0xC8 would otherwise
    // sign-extend and spoil the sum.
    std::size_t size = (static_cast<std::size_t>(static_cast<unsigned char>(header[0])) << 24) |
                       (static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 16) |
                       (static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 8) |
                       static_cast<std::size_t>(static_cast<unsigned char>(header[3]));
    // Must come before read_exact, which resizes its buffer to the announced size; the header
    // alone could ask for nearly 4 GiB.
    if (size > kMaxMessage) return false;
    std::string body;
    if (!read_exact(client, size, &body, kPeerTimeoutMs)) return false;
    return decode_instance_message(body, message);
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread is joined before its descriptors close. The lock goes last: once it is free another
// process may bind the same path, and a later unlink would remove that process's socket.
InstanceServer::~InstanceServer() {
  stop();
  if (impl_->listen_fd >= 0) {
    ::unlink(impl_->socket_path.c_str());
    ::close(impl_->listen_fd);
  }
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

Status<> InstanceServer::start(std::function<void(InstanceMessage)> on_message) {
  if (impl_->running.exchange(true)) return kOk;
  // A raw pointer is enough because the destructor joins the thread before impl_ is destroyed.
  Impl* impl = impl_.get();
  auto spawned =
      spawn_thread("single-instance", [impl, on_message = std::move(on_message)] { impl->serve(on_message); });
  if (!spawned.ok()) {
    // Undone so that a later start can try again and stop does not join a thread that never began.
    impl_->running = false;
    return fail(spawned.error());
  }
  impl_->thread = std::move(*spawned);
  return kOk;
}

// Not to be called from on_message, because it joins the very thread that runs the callback.
void InstanceServer::stop() {
  if (!impl_->running.exchange(false)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
  impl_->thread.join();
}

InstanceClaim claim_instance(const std::string& dir, const std::string& name) {
  InstanceClaim claim;
  std::string lock_path = dir + "/" + name + ".lock";
  std::string socket_path = dir + "/" + name + ".sock";
  sockaddr_un addr;
  if (!fill_address(socket_path, &addr)) {
    claim.error = "socket path too long: " + socket_path;
    return claim;
  }
  auto opened = plat::open_regular_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) {
    claim.error = "cannot open " + lock_path + ": " + opened.error().text;
    return claim;
  }
  int lock_fd = opened.value().release();
  // LOCK_NB reports a held lock at once as EWOULDBLOCK, which means a primary exists and is no
  // error. The kernel drops the lock when its holder dies, so a leftover lock file does not stop
  // the next claim.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) {
      claim.role = InstanceClaim::Role::Secondary;
    } else {
      errno = err;
      claim.error = errno_text("cannot lock " + lock_path);
    }
    return claim;
  }
  // We hold the lock, so a socket left behind belongs to a dead holder.
  ::unlink(socket_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd < 0 || wake_fd < 0) {
    claim.error = errno_text("cannot create socket");
  } else {
    // The socket file takes its mode from the umask, so 0077 keeps it to the owner. The old mask
    // returns right after bind because it applies to the whole process.
    mode_t old = ::umask(0077);
    int rc = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0) {
      claim.error = errno_text("cannot bind " + socket_path);
    } else if (::listen(listen_fd, 8) != 0) {
      claim.error = errno_text("cannot listen on " + socket_path);
    }
  }
  // The role keeps its Failed default on this path, and the error text was built before these
  // closes could change errno.
  if (!claim.error.empty()) {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    ::close(lock_fd);
    return claim;
  }
  auto impl = std::make_unique<InstanceServer::Impl>();
  impl->lock_fd = lock_fd;
  impl->listen_fd = listen_fd;
  impl->wake_fd = wake_fd;
  impl->socket_path = socket_path;
  claim.server = std::make_unique<InstanceServer>(std::move(impl));
  claim.role = InstanceClaim::Role::Primary;
  return claim;
}

Status<> forward_to_primary(const std::string& dir, const std::string& name, const InstanceMessage& message,
                            int timeout_ms) {
  std::string socket_path = dir + "/" + name + ".sock";
  sockaddr_un addr;
  if (!fill_address(socket_path, &addr)) return fail("socket path too long: " + socket_path);
  // The deadline is checked after an attempt, so even a timeout of 0 makes one try. It does not
  // cut an attempt short: each wait inside may last kPeerTimeoutMs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string last_error;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text("cannot create socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      // Checked before anything is sent, and a foreign owner ends the call at once instead of
      // being retried.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return fail("the instance socket belongs to another user: " + socket_path);
      }
      std::string ack;
      bool ok = write_all(fd, encode_instance_message(message), kPeerTimeoutMs) &&
                read_exact(fd, 1, &ack, kPeerTimeoutMs) && ack == "k";
      ::close(fd);
      if (ok) return kOk;
      last_error = "the running instance did not take the message";
    } else {
      last_error = errno_text("cannot reach the running instance at " + socket_path);
      ::close(fd);
    }
    // The primary may still be between taking its lock and binding its socket.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(std::move(last_error));
}

}  // namespace plat
