// A loopback release server over TLS: a feed per app and channel, the installer files, and a
// way to make each route fail (a status, a body that is not JSON, a stall).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/tls_server.hpp"

namespace kvtest {

struct Route {
  Route(int status = 200, std::string body = "", std::chrono::milliseconds stall = {}, std::string location = "")
      : status(status), body(std::move(body)), stall(stall), location(std::move(location)) {}
  int status;
  std::string body;
  std::chrono::milliseconds stall;
  std::string location;  // a redirect's target
};

class ReleaseServer {
 public:
  explicit ReleaseServer(const TestPki& pki = test_pki()) : tls_(pki) {
    tls_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Route route;
      {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        route = it->second;
      }
      if (route.stall.count() > 0) std::this_thread::sleep_for(route.stall);
      res.status = route.status;
      if (!route.location.empty()) res.set_header("Location", route.location);
      res.set_content(route.body, "application/octet-stream");
    });
  }
  bool start(int port = 0) { return tls_.start(port); }
  std::string origin() const { return tls_.origin(); }
  TlsServer& tls() { return tls_; }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  // The feed of app and channel offering version with the installer at file_path.
  void feed(const std::string& app, const std::string& channel, const std::string& version,
            const std::string& signature, const std::string& file_path,
            nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json feed{{"version", version},
                        {"notes", "notes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", origin() + file_path}, {"signature", signature}}},
                          {"windows-x86_64", {{"url", origin() + "/wrong"}, {"signature", "wrong"}}}}}};
    feed.update(extra);
    set("/" + app + "/" + channel + "/latest.json", Route{200, feed.dump()});
  }
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : tls_.requests()) n += r.path == path;
    return n;
  }

 private:
  TlsServer tls_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
};

}  // namespace kvtest
