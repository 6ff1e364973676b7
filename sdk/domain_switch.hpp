// The DNS domain switch: while the TXT record "b.<second domain>" says y, the second domain
// stands in for the primary one. Checked at most once per 600 s per process (a failed check
// counts); the check runs under the cache lock, so concurrent callers share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns.hpp"

namespace sdk {

struct DnsAccess {
  std::function<plat::SystemDnsReply(const std::string& name)> system_query;
  std::function<std::optional<std::string>(const std::string& resolver, const std::string& query, std::uint16_t id)>
      udp_exchange;
  std::function<std::uint16_t()> query_id;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// res_nquery, a 2 s UDP exchange, CSPRNG ids, steady_clock.
DnsAccess system_dns_access();

class DomainSwitch {
 public:
  DomainSwitch(std::string record_name, std::vector<std::string> resolvers, DnsAccess access);
  bool on();

 private:
  std::optional<bool> ask();
  std::string record_name_;
  std::vector<std::string> resolvers_;
  DnsAccess access_;
  std::mutex mutex_;
  bool value_ = false;
  std::optional<std::chrono::steady_clock::time_point> checked_at_;
};

// The process's switch for the built-in endpoints.
bool dns_switch_on();

}  // namespace sdk
