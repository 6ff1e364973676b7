// A loopback HTTPS service for tests: cpp-httplib over TLS with the test PKI's certificate.
// Routes are set on server() before start(); every request is recorded before its handler runs,
// so a request whose handler stalls is still seen.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace kvtest {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;                                   // filled in once the answer has gone
  std::string header(const std::string& name) const;  // "" when absent
};

class TlsServer {
 public:
  explicit TlsServer(const TestPki& pki = test_pki());
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::Server& server() { return server_; }
  // Listens on 127.0.0.1 (port 0: a free one) and returns once it accepts; false when the port
  // cannot be had.
  bool start(int port = 0, const std::string& host = "127.0.0.1");
  void stop();
  int port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  httplib::SSLServer server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<const httplib::Request*, std::size_t> open_;  // recorded, body not yet read
};

}  // namespace kvtest
