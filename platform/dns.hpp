// DNS for the domain switch: the system resolver (res_nquery) and one plain UDP exchange with a
// given resolver. Both hand back raw reply bytes; the caller parses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

struct SystemDnsReply {
  enum class Kind { Reply, NoSuchName, NoRecords, Failed };
  Kind kind = Kind::Failed;
  std::string bytes;  // Reply
};

// A TXT query (class IN) for the name through the system's resolver configuration.
SystemDnsReply system_txt_query(const std::string& name);

// Sends the query to "address:port" ("[v6]:port" for IPv6) from an unbound port of the same
// family, connected so only that resolver's datagrams arrive, and returns the first datagram
// whose first two bytes are the id, received within the timeout of the send. None on any failure.
std::optional<std::string> udp_dns_exchange(const std::string& resolver, std::string_view query, std::uint16_t id,
                                            std::chrono::milliseconds timeout);

// A query id from the kernel's CSPRNG (getrandom); replies to a guessable id could be forged.
std::uint16_t random_query_id();

}  // namespace plat
