#include "tests/support/tls_server.hpp"

namespace kvtest {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

TlsServer::TlsServer(const TestPki& pki) : server_(pki.server_cert.c_str(), pki.server_key.c_str()) {
  // The request is recorded before routing (so a stalled handler's request is seen) and its body,
  // which the server reads during routing, is filled in before the answer goes out: a client that has
  // its answer finds the whole request recorded.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    open_[&req] = requests_.size();
    requests_.push_back({req.method, req.path, req.target, req.headers, req.body});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(&req);
    if (it == open_.end()) return;
    if (it->second < requests_.size()) requests_[it->second].body = req.body;
    open_.erase(it);
  });
}

TlsServer::~TlsServer() { stop(); }

bool TlsServer::start(int port, const std::string& host) {
  host_ = host;
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) return false;
  } else {
    if (!server_.bind_to_port(host, port)) return false;
    port_ = port;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
  return true;
}

void TlsServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string TlsServer::origin() const { return "https://" + host_ + ":" + std::to_string(port_); }

std::vector<RecordedRequest> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  open_.clear();
}

}  // namespace kvtest
