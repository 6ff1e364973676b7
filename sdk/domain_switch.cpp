/*
 * Tells whether the domain switch is on, from a cached value refreshed by DNS lookups. on() holds
 * the mutex over both the age test and ask(), which tries the system resolver first and then the
 * listed ones until a reply can be parsed. Lookups, query ids and the clock all come in through
 * DnsAccess.
 */
#include "sdk/domain_switch.hpp"

#include "sdk/dns_message.hpp"
#include "sdk/endpoints.hpp"

namespace sdk {

namespace {
constexpr auto kCacheFor = std::chrono::seconds(600);
constexpr auto kResolverWait = std::chrono::milliseconds(2000);
}  // namespace

DnsAccess system_dns_access() {
  return {plat::system_txt_query,
          [](const std::string& resolver, const std::string& query, std::uint16_t id) {
            return plat::udp_dns_exchange(resolver, query, id, kResolverWait);
          },
          plat::random_query_id, std::chrono::steady_clock::now};
}

DomainSwitch::DomainSwitch(std::string record_name, std::vector<std::string> resolvers, DnsAccess access)
    : record_name_(std::move(record_name)), resolvers_(std::move(resolvers)), access_(std::move(access)) {}

bool DomainSwitch::on() {
  std::lock_guard lock(mutex_);
  if (checked_at_ && access_.now() - *checked_at_ < kCacheFor) return value_;
  // Without an answer the last known value stays, which is false before the first success.
  if (auto answer = ask()) value_ = *answer;
  // Read again after the lookup, so a slow one doesn't shorten the 600 s.
  checked_at_ = access_.now();
  return value_;
}

// None when no resolver gave a usable answer: the cached value then stays.
std::optional<bool> DomainSwitch::ask() {
  auto system = access_.system_query(record_name_);
  switch (system.kind) {
    case plat::SystemDnsReply::Kind::NoSuchName:
    // Both are definite answers, so the switch is off and the fallback resolvers aren't asked.
    case plat::SystemDnsReply::Kind::NoRecords: return false;
    case plat::SystemDnsReply::Kind::Reply:
      if (auto texts = parse_dns_txt_reply(system.bytes)) return switch_texts_on(*texts);
      // A reply that can't be parsed is treated like a failed query and leads on to the fallback
      // resolvers.
      break;
    case plat::SystemDnsReply::Kind::Failed: break;
  }
  for (const auto& resolver : resolvers_) {
    const std::uint16_t id = access_.query_id();
    auto reply = access_.udp_exchange(resolver, build_txt_query(id, record_name_), id);
    if (!reply) continue;
    if (auto texts = parse_dns_txt_reply(*reply)) return switch_texts_on(*texts);
  }
  return std::nullopt;
}

bool dns_switch_on() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static auto* process_switch =
      new DomainSwitch(built_in_endpoints().switch_record(), built_in_endpoints().resolvers, system_dns_access());
  return process_switch->on();
}

}  // namespace sdk
