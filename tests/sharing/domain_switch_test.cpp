/*
 * Checks how a URL is moved to other domains and how a DNS TXT record switches that on. The parts
 * are tested from the inside out: mirror_urls takes the switch as a callback, the parser gets
 * datagrams built by reply(), and DomainSwitch runs on FakeDns, which scripts the system's answer,
 * each resolver's reply and the clock. The last tests use a real loopback socket and the kernel's
 * random source.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/dns_message.hpp"
#include "sdk/domain_switch.hpp"
#include "sdk/mirror_urls.hpp"

using namespace sdk;
using namespace std::chrono_literals;

namespace {

// A reply to a query of the switch record with the given RCODE and TXT answers (each a list of
// strings).
std::string reply(std::uint16_t id, int rcode, const std::vector<std::vector<std::string>>& answers) {
  // Starting from a real query gives the 12-byte header, the id and the question; only the flags
  // and the answer count are then patched.
  std::string q = build_txt_query(id, "b.tolvik.net");
  q[2] = static_cast<char>(0x81);
  // The RCODE is the low four bits of this byte, so rcode must stay within 0 to 15.
  q[3] = static_cast<char>(0x80 | rcode);
  q[7] = static_cast<char>(answers.size());
  for (const auto& strings : answers) {
    std::string rdata;
    // Each string is preceded by one length byte, so it can hold at most 255 bytes; {"a", "b"}
    // becomes 1 a 1 b.
    for (const auto& s : strings) rdata += static_cast<char>(s.size()) + s;
    // The name is a compression pointer to offset 12, where the question's name starts. Type 16
    // (TXT), class 1 and a TTL of 60 follow. The explicit length keeps the zero bytes, which would
    // otherwise end the literal.
    q += std::string("\xC0\x0C", 2) + std::string("\x00\x10\x00\x01\x00\x00\x00\x3C", 8);
    q += static_cast<char>(rdata.size() >> 8);
    q += static_cast<char>(rdata.size() & 0xFF);
    q += rdata;
  }
  return q;
}

TEST(MirrorUrls, ThePrimaryDomainIsReplacedAndTheSwitchAskedOnlyWhenItAppears) {
  Endpoints e;
  e.primary_domain = "tolvik.com";
  e.second_domain = "tolvik.net";
  e.third_domain = "tolvik.org";
  int asked = 0;
  auto off = [&] {
    ++asked;
    return false;
  };
  auto on = [&] {
    ++asked;
    return true;
  };
  // A URL without the primary domain comes back unchanged and costs no lookup, which the counter
  // proves.
  EXPECT_EQ(mirror_urls("https://example.org/x", e, off), (std::vector<std::string>{"https://example.org/x"}));
  EXPECT_EQ(asked, 0);
  // With the switch off the primary stays first; with it on the second domain takes its place. The
  // third is the last resort in both cases.
  EXPECT_EQ(mirror_urls("https://api.tolvik.com/v2/consent", e, off),
            (std::vector<std::string>{"https://api.tolvik.com/v2/consent", "https://api.tolvik.org/v2/consent"}));
  EXPECT_EQ(mirror_urls("https://api.tolvik.com/v2/consent", e, on),
            (std::vector<std::string>{"https://api.tolvik.net/v2/consent", "https://api.tolvik.org/v2/consent"}));
  // Adjacent occurrences are both replaced, and the shorter tolvik.co at the end does not match.
  EXPECT_EQ(replace_primary_domain("a.tolvik.comtolvik.com/tolvik.co", "tolvik.com", "x.y"), "a.x.yx.y/tolvik.co");
}

TEST(DnsReply, ParsesTxtAnswersAndRefusesWhatIsMalformed) {
  EXPECT_EQ(parse_dns_txt_reply(reply(1, 0, {{"a", "b"}, {"y"}})), (std::vector<std::string>{"ab", "y"}));
  // RCODE 3 means the name does not exist, a definite answer and so an empty list. RCODE 2, a
  // server failure, gives no value at all, so the two can be told apart.
  EXPECT_EQ(parse_dns_txt_reply(reply(1, 3, {})), std::vector<std::string>{});
  EXPECT_FALSE(parse_dns_txt_reply(reply(1, 2, {})));
  auto good = reply(1, 0, {{"y"}});
  EXPECT_FALSE(parse_dns_txt_reply(good.substr(0, 11)));
  auto no_qr = good;
  // This clears the response bit, which makes the datagram a query.
  no_qr[2] = 0x01;
  EXPECT_FALSE(parse_dns_txt_reply(no_qr));
  EXPECT_FALSE(parse_dns_txt_reply(good.substr(0, good.size() - 1)));  // rdata runs past the end
  auto bad_string = good;
  // The record's data is two bytes, length 1 and y, so the second byte from the end is the length.
  bad_string[bad_string.size() - 2] = 9;  // a character string longer than its record
  EXPECT_FALSE(parse_dns_txt_reply(bad_string));
}

TEST(DnsReply, TheSwitchTexts) {
  for (const char* on : {"y", "Y", " \"y\" ", "\"\"Y\"\""}) EXPECT_TRUE(switch_texts_on({on})) << on;
  for (const char* off : {"yes", "n", "", "yy"}) EXPECT_FALSE(switch_texts_on({off})) << off;
  EXPECT_TRUE(switch_texts_on({"no", "y", "maybe"}));
  EXPECT_FALSE(switch_texts_on({}));
}

// The callbacks from access() hold this object's address, so it must outlive the switch. In return
// a test can change the fields between two calls.
struct FakeDns {
  std::vector<std::string> system_names;
  plat::SystemDnsReply system{plat::SystemDnsReply::Kind::Failed, {}};
  std::vector<std::string> asked;
  std::map<std::string, std::optional<std::string>> answers;  // resolver -> reply datagram
  std::chrono::steady_clock::time_point now{};
  DnsAccess access() {
    return {[this](const std::string& name) {
              system_names.push_back(name);
              return system;
            },
            [this](const std::string& resolver, const std::string& query, std::uint16_t) -> std::optional<std::string> {
              // The first two bytes are the id, which may differ; the rest must match byte for
              // byte.
              EXPECT_EQ(query.substr(2), build_txt_query(0, "b.tolvik.net").substr(2));
              asked.push_back(resolver);
              // A resolver with no entry yields an empty optional, which stands for silence.
              return answers[resolver];
            },
            [] { return std::uint16_t{7}; }, [this] { return now; }};
  }
};

TEST(DomainSwitch, NoSuchNameOrNoRecordsIsOffWithoutAskingOverUdp) {
  for (auto kind : {plat::SystemDnsReply::Kind::NoSuchName, plat::SystemDnsReply::Kind::NoRecords}) {
    FakeDns dns;
    dns.system.kind = kind;
    DomainSwitch sw("b.tolvik.net", {"r1", "r2"}, dns.access());
    EXPECT_FALSE(sw.on());
    EXPECT_TRUE(dns.asked.empty());
    EXPECT_EQ(dns.system_names, std::vector<std::string>{"b.tolvik.net"});
  }
}

TEST(DomainSwitch, AFailingResolverMovesOnAndAFailedCheckIsCachedTenMinutes) {
  FakeDns dns;
  dns.answers["r1"] = reply(7, 2, {});
  dns.answers["r2"] = reply(7, 0, {{"Y"}});
  DomainSwitch sw("b.tolvik.net", {"r1", "r2"}, dns.access());
  EXPECT_TRUE(sw.on());
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"r1", "r2"}));
  // Both silent: the previous value stays, and stays cached for 600 s after this check too.
  dns.answers.clear();
  // At exactly 600 s the cached value has expired, so both resolvers are asked again and the count
  // goes from 2 to 4.
  dns.now += 600s;
  EXPECT_TRUE(sw.on());
  EXPECT_EQ(dns.asked.size(), 4u);
  dns.now += 599s;
  EXPECT_TRUE(sw.on());
  EXPECT_EQ(dns.asked.size(), 4u);
  dns.now += 1s;
  // Silence kept the old value, but a definite answer that the name is gone turns the switch off.
  dns.system.kind = plat::SystemDnsReply::Kind::NoSuchName;
  EXPECT_FALSE(sw.on());
}

// A UDP resolver on loopback that first sends a reply with a wrong id, then the right one.
TEST(DomainSwitch, OverUdpAReplyWithAWrongIdIsIgnored) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string resolver = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::thread server([fd] {
    char buf[1500];
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n < 12) return;
    std::uint16_t id =
        static_cast<std::uint16_t>((static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1]));
    // The XOR with a nonzero constant guarantees a different id. This reply says n, so accepting
    // it would fail the test.
    auto wrong = reply(static_cast<std::uint16_t>(id ^ 0x5555), 0, {{"n"}});
    auto right = reply(id, 0, {{"y"}});
    ::sendto(fd, wrong.data(), wrong.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
    ::sendto(fd, right.data(), right.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
  });
  auto access = system_dns_access();
  access.system_query = [](const std::string&) { return plat::SystemDnsReply{}; };
  // The unusable first entry must be skipped without ending the check.
  DomainSwitch sw("b.tolvik.net", {"not an address", resolver}, access);
  EXPECT_TRUE(sw.on());
  server.join();
  ::close(fd);
}

TEST(DomainSwitch, QueryIdsComeFromTheKernelsRandomSource) {
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 64; ++i) ids.insert(plat::random_query_id());
  // Among 64 draws from 65,536 values about 0.03 repeats are expected, so only a poor source falls
  // to 50.
  EXPECT_GT(ids.size(), 50u);
}

}  // namespace
