// Usage statistics at volume: tracking 10 000 events, sending them in batches to a loopback TLS
// fake of the analytics service, and saving a queue of 1000 events. Each figure is printed with
// an anchor measured in the same run: building the same event objects by hand, posting the same
// bodies with the bare HTTP client, writing the same bytes with one write and fsync. Each ratio
// is the client's time over the anchor's.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "platform/http_client.hpp"
#include "shell/statistics/analytics_client.hpp"
#include "shell/statistics/analytics_sender.hpp"
#include "shell/statistics/event_queue.hpp"
#include "tests/support/tls_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace st = tolvik::statistics;

constexpr int kEvents = 10000;
constexpr int kNames = 100;  // 100 events a name, below the daily cap

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

nlohmann::json common() {
  return {{"$os", "Linux"},
          {"$os_version", "12"},
          {"app_id", "kalvora"},
          {"app_version", "1.4.2"},
          {"arch", "x64"},
          {"locale", "en-US"},
          {"machine_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
          {"timezone", "Europe/Berlin"},
          {"utc_offset_min", 60},
          {"ram_total_gb", 16},
          {"has_battery", true}};
}

std::unique_ptr<tolvik::AnalyticsClient> client_for(const std::string& host, const std::filesystem::path& folder) {
  tolvik::AnalyticsClient::Setup setup;
  setup.host = host;
  setup.api_key = "phc_benchbenchbenchbenchbenchbenchbenchbenchbenc";
  setup.install_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  setup.data_folder = folder;
  setup.common_properties = common();
  return std::make_unique<tolvik::AnalyticsClient>(std::move(setup));
}

std::string name_of(int i) { return "bench_event_" + std::to_string(i % kNames); }

}  // namespace

int main() {
  kvtest::TlsServer server;
  server.server().Post("/batch/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  if (!server.start()) {
    std::fprintf(stderr, "no loopback port\n");
    return 1;
  }
  std::string folder_pattern = (std::filesystem::temp_directory_path() / "kv-bench-XXXXXX").string();
  const std::filesystem::path folder = mkdtemp(folder_pattern.data());

  // Tracking: the client against hand-built envelopes of the same shape (the anchor).
  double track_s = 0, anchor_track_s = 0, send_s = 0, anchor_send_s = 0;
  std::vector<std::string> bodies;
  {
    auto client = client_for(server.origin(), folder);
    const st::AnalyticsAgent agent(std::chrono::seconds(15));
    for (int round = 0; round < kEvents / 1000; ++round) {
      auto t0 = Clock::now();
      for (int i = 0; i < 1000; ++i) client->track(name_of(round * 1000 + i), {{"n", i}, {"source", "bench"}});
      track_s += seconds_since(t0);
      for (std::size_t at = 0; at < 1000; at += st::kBatchLimit)
        bodies.push_back(st::batch_body(client->api_key(), client->front_events(st::kBatchLimit)));
      t0 = Clock::now();
      if (st::send_batches(*client, agent) != st::SendOutcome::Done) std::fprintf(stderr, "a batch was kept\n");
      send_s += seconds_since(t0);
    }
    std::deque<nlohmann::json> sink;
    auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      nlohmann::json props = common();
      props["n"] = i;
      props["source"] = "bench";
      sink.push_back({{"distinct_id", "x"},
                      {"event", name_of(i)},
                      {"properties", std::move(props)},
                      {"timestamp", "2026-05-01T10:00:00.000Z"},
                      {"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
      if (sink.size() > 1000) sink.pop_front();
    }
    anchor_track_s = seconds_since(t0);
  }
  {
    auto t0 = Clock::now();
    for (const auto& body : bodies) {
      plat::HttpRequest r;
      r.method = "POST";
      r.url = server.origin() + "/batch/";
      r.body = body;
      (void)plat::http_request(r);
    }
    anchor_send_s = seconds_since(t0);
  }

  // Saving a queue of 1000 events against one write and fsync of the same bytes.
  auto client = client_for(server.origin(), folder);
  for (int i = 0; i < 1000; ++i) client->track(name_of(i), {{"n", i}});
  const std::string bytes = st::queue_text(client->queue_snapshot());
  constexpr int kSaves = 20;
  double save_s = 0, anchor_save_s = 0;
  for (int i = 0; i < kSaves; ++i) {
    client->drop_front(0);  // marks the queue changed, so every save writes
    auto t0 = Clock::now();
    client->save_queue();
    save_s += seconds_since(t0);
    t0 = Clock::now();
    int fd = ::open((folder / "anchor.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::fsync(fd);
    ::close(fd);
    anchor_save_s += seconds_since(t0);
  }
  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  std::printf("tracking: %.0f events/s (anchor, the same objects built by hand: %.0f/s; ratio %.2f)\n",
              kEvents / track_s, kEvents / anchor_track_s, track_s / anchor_track_s);
  std::printf("sending:  %.0f events/s in %zu batches (anchor, the same bodies posted bare: %.0f/s; ratio %.2f)\n",
              kEvents / send_s, bodies.size(), kEvents / anchor_send_s, send_s / anchor_send_s);
  std::printf("queue save at 1000 events (%zu bytes): %.2f ms (anchor, one write + fsync: %.2f ms; ratio %.2f)\n",
              bytes.size(), save_s * 1000 / kSaves, anchor_save_s * 1000 / kSaves, save_s / anchor_save_s);
  return 0;
}
