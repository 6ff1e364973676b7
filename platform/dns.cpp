/*
 * Sends DNS queries in two ways: a TXT lookup through the system's resolver, and one UDP exchange
 * with a resolver given by address. Both hand back the reply as raw bytes and leave its parsing to
 * the caller. For the UDP exchange the caller also builds the query, and the id it passes must
 * equal the query's first two bytes, because replies are matched against it.
 */
#include "platform/dns.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

// recv cuts off what a longer datagram holds beyond this.
constexpr std::size_t kMaxDatagram = 1500;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Takes host:port, or [host]:port for IPv6. The host must be a numeric address, as inet_pton looks
// up no names, and the port is required.
std::optional<Address> parse_address(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Digits only and at most five of them, so stoul cannot throw; 99999 passes here and fails the
  // range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535) return std::nullopt;
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(number));
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(number));
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return a;
}

// Closes the descriptor on each return path of udp_dns_exchange. It must not be copied, or the
// descriptor would be closed twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Uses a resolver state of its own rather than the process-wide one, so calls from several threads
// do not disturb each other.
SystemDnsReply system_txt_query(const std::string& name) {
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (::res_ninit(&state) != 0) return {};
  unsigned char answer[NS_MAXMSG];
  const int n = ::res_nquery(&state, name.c_str(), ns_c_in, ns_t_txt, answer, sizeof answer);
  // Taken out before the state is closed.
  const int herr = state.res_h_errno;
  ::res_nclose(&state);
  if (n >= 0)
    return {SystemDnsReply::Kind::Reply, std::string(reinterpret_cast<char*>(answer), static_cast<std::size_t>(n))};
  // Here the name itself does not exist; with NO_DATA below it exists but has no TXT record.
  if (herr == HOST_NOT_FOUND) return {SystemDnsReply::Kind::NoSuchName, {}};
  if (herr == NO_DATA) return {SystemDnsReply::Kind::NoRecords, {}};
  return {};
}

std::optional<std::string> udp_dns_exchange(const std::string& resolver, std::string_view query, std::uint16_t id,
                                            std::chrono::milliseconds timeout) {
  auto address = parse_address(resolver);
  if (!address) return std::nullopt;
  Socket sock(::socket(address->family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return std::nullopt;
  // Binding port 0 of the unspecified address and connecting lets only the resolver's datagrams in.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(address->family);
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&any), address->length) != 0) return std::nullopt;
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&address->storage), address->length) != 0) return std::nullopt;
  if (::send(sock.fd(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return std::nullopt;
  // Fixed once, so interrupted waits and ignored datagrams do not extend the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[kMaxDatagram];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{sock.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t got = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got < 2) continue;
    // The id comes in network byte order: bytes 0x12 and 0x34 make 0x1234.
    const auto reply_id =
        static_cast<std::uint16_t>((static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1]));
    // Another id does not end the exchange; the wait goes on for the time left.
    if (reply_id != id) continue;
    return std::string(buf, static_cast<std::size_t>(got));
  }
}

std::uint16_t random_query_id() {
  std::uint16_t id = 0;
  // A call interrupted by a signal is made again.
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    if (errno != EINTR) break;
  }
  return id;
}

}  // namespace plat
