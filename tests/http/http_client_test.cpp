/*
 * Sends requests through plat::http_request to a local TLS server and checks both the answer the
 * caller gets and the requests the server recorded. The fixture registers one route for each
 * behaviour a test needs, such as a redirect, a large body or a slow reply, and get() builds a
 * request for one of them. Failures are told apart by HttpError::Kind. Further tests cover a
 * foreign certificate authority, the URL helpers and the isolated network the tests run in.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>

#include <chrono>
#include <thread>

#include "tests/support/tls_server.hpp"

namespace kvtest {
namespace {

using Kind = plat::HttpError::Kind;

// GoogleTest builds a new fixture for each test, so the server and its list of recorded requests
// start afresh.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hi", "text/plain");
    });
    server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    server_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_.server().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      // The address is put together when a request arrives, after start() has run, not when the
      // route is registered.
      res.set_redirect(server_.origin() + "/hello");
    });
    server_.server().Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/hello");
    });
    server_.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // Must stay well above the 300 ms total timeout used with this route.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(server_.start());
  }

  plat::HttpRequest get(const std::string& path) {
    plat::HttpRequest r;
    r.url = server_.origin() + path;
    return r;
  }

  TlsServer server_;
};

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  auto r = get("/echo?key=secret");
  r.method = "POST";
  // The explicit length keeps the NUL byte and the "b" after it; built from the plain literal, the
  // string would end after "a".
  r.body = std::string("a\0b", 3);
  r.headers = {{"Content-Type", "application/json"}, {"X-Trace", "1"}};
  auto answer = plat::http_request(r);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::string("a\0b", 3));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?key=secret");
  EXPECT_EQ(seen[0].header("X-Trace"), "1");
  // An Expect header would ask the server for an interim reply before the body is sent, so none
  // may go out.
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[0].body, std::string("a\0b", 3));

  auto hello = plat::http_request(get("/hello"));
  ASSERT_TRUE(hello.ok());
  // The route sets "X-Answer" and the lookup uses lowercase, because header names ignore case.
  EXPECT_EQ(hello->header("x-answer"), "42");
}

TEST_F(HttpClient, RedirectIsAnAnswerUnlessFollowedAndNeverLeadsToPlainHttp) {
  auto moved = plat::http_request(get("/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  // A single recorded request shows that the client did not go on to /hello by itself.
  EXPECT_EQ(server_.requests().size(), 1u);

  auto follow = get("/moved");
  follow.follow_redirects = true;
  auto followed = plat::http_request(follow);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->body, "hi");

  auto down = get("/to-http");
  down.follow_redirects = true;
  // Plain http to loopback is allowed here on purpose, so the refusal can only come from the step
  // from https down to http.
  down.allow_loopback_http = true;
  auto refused = plat::http_request(down);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Redirect);
}

TEST_F(HttpClient, ACutAnswerKeepsItsFirstBytesAndItsStatus) {
  auto r = get("/big");
  r.max_body = 100;
  // With this flag the limit shortens the body to 100 of its 4096 bytes and the request still
  // succeeds. Without it the same limit is a TooLarge error, as the next test shows.
  r.cut_at_max_body = true;
  auto answer = plat::http_request(r);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::string(100, 'x'));
  r.max_body = 5000;  // larger than the answer: all of it
  EXPECT_EQ(plat::http_request(r)->body.size(), 4096u);
}

TEST_F(HttpClient, FailuresHaveTheirKindAndNeverShowTheQuery) {
  auto small = get("/big?apikey=hidden");
  small.max_body = 100;
  auto big = plat::http_request(small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, Kind::TooLarge);
  EXPECT_EQ(big.error().text.find("hidden"), std::string::npos);
  // The error text still names the path, so a failure can be traced, while the query with its key
  // is left out.
  EXPECT_NE(big.error().text.find("/big"), std::string::npos);

  auto slow = get("/stall?apikey=hidden");
  // 300 ms runs out long before the route answers after 1500 ms.
  slow.total_timeout = std::chrono::milliseconds(300);
  auto late = plat::http_request(slow);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, Kind::Timeout);
  EXPECT_EQ(late.error().text.find("hidden"), std::string::npos);

  plat::HttpRequest closed;
  // Nothing listens on port 1 in the test's own network, so the connection is refused before TLS
  // begins.
  closed.url = "https://127.0.0.1:1/x";
  auto refused = plat::http_request(closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Connect);

  for (const char* url : {"http://example.invalid/x", "ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
    plat::HttpRequest r;
    r.url = url;
    // Loopback http is allowed, so the first URL fails because its host is not loopback, not
    // because http is ruled out altogether.
    r.allow_loopback_http = true;
    auto bad = plat::http_request(r);
    ASSERT_FALSE(bad.ok()) << url;
    EXPECT_EQ(bad.error().kind, Kind::InvalidUrl) << url;
  }
}

TEST_F(HttpClient, TrustsOnlyTheBuildsCertificateAuthority) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directories.
  auto dir = std::filesystem::temp_directory_path() / ("kv-other-ca-" + std::to_string(::getpid()));
  TlsServer foreign(make_pki(dir));
  ASSERT_TRUE(foreign.start());
  plat::HttpRequest r;
  r.url = foreign.origin() + "/";
  auto answer = plat::http_request(r);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, Kind::Tls);
  // The handshake fails before any HTTP is exchanged, so the foreign server never sees the
  // request.
  EXPECT_TRUE(foreign.requests().empty());
  foreign.stop();
  std::filesystem::remove_all(dir);
}

TEST(HttpClientRules, LoopbackHostsAndUrlsWithoutQuery) {
  EXPECT_TRUE(plat::is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(plat::is_loopback_host("127.3.2.1"));
  EXPECT_TRUE(plat::is_loopback_host("::1"));
  EXPECT_TRUE(plat::is_loopback_host("localhost"));
  EXPECT_FALSE(plat::is_loopback_host("127.0.0.1.example.com"));
  EXPECT_FALSE(plat::is_loopback_host("10.0.0.1"));
  // The fragment goes along with the query; scheme, host, port and path stay.
  EXPECT_EQ(plat::url_without_query("https://h.example:8443/a/b?k=v#f"), "https://h.example:8443/a/b");
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// Each test process runs in a network of its own, so fixed loopback ports never collide and no
// test reaches beyond this machine.
TEST(PrivateNetwork, TestProcessesSeeOnlyALoopbackDevice) {
  // The array ends with an entry whose index is 0. The names are copied into strings because
  // if_freenameindex releases them together with the array.
  struct if_nameindex* names = if_nameindex();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> seen;
  for (auto* n = names; n->if_index != 0; ++n) seen.emplace_back(n->if_name);
  if_freenameindex(names);
  // Comparing the whole list makes any additional network device fail the test.
  EXPECT_EQ(seen, std::vector<std::string>{"lo"});
}

}  // namespace
}  // namespace kvtest
