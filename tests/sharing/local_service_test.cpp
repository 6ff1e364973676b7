/*
 * Checks the calls that start, stop and probe the SDK's local HTTP service, from the request text
 * to the log lines, the owner record and the return value. FakeLocalService runs a real httplib
 * server on a free loopback port and points a test client at it. A test scripts paths with
 * reply(), calls start() or an SDK function, then looks at targets, lines and raised. The
 * LocalServiceQuery tests need no server: they cover the query text and a client that has no
 * service.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "sdk/local_service.hpp"
#include "shell/sharing/local_service_start.hpp"
#include "shell/sharing/owner_record.hpp"
#include "tests/sharing/sdk_fixture.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace sdk;
using testing::HasSubstr;
using testing::Not;

namespace {

// The local service as a plain loopback HTTP server with scripted replies.
class FakeLocalService : public testing::Test {
 protected:
  // Binding comes before the thread so that the port is known here, and the loop holds the test
  // back until the server is running. Port and running are then set by hand in the client's state,
  // so calls reach this server without an initialize().
  FakeLocalService() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    client->state.port = static_cast<std::uint16_t>(port);
    client->state.running = true;
  }
  ~FakeLocalService() override {
    // Stopping makes listen_after_bind() return, which lets the join end; a std::thread destroyed
    // while still joinable would terminate the test program.
    server.stop();
    thread.join();
  }
  void reply(const std::string& path, int code, const std::string& body) {
    auto handler = [this, code, body](const httplib::Request& req, httplib::Response& res) {
      // Kept with its query and before the reply goes out, so the target is in the list once the
      // client's call returns.
      targets.push_back(req.target);
      res.status = code;
      res.set_content(body, "application/json");
    };
    if (path == "/status") {
      server.Get(path, handler);
    } else {
      server.Post(path, handler);
    }
  }
  // In the tests below true goes with an accepted start that was not new. A fresh start and a
  // failed one both give false, so the log line and raised tell them apart.
  bool start(bool restart) {
    tolvik::LocalStartEnv env{[this](const std::string& l) { lines.push_back(l); }, dir.path() / "sharing-owner.json",
                              static_cast<std::uint32_t>(::getpid()), [] { return std::uint64_t{1'700'000'123}; },
                              [this] { ++raised; }};
    return tolvik::start_local_service(*client, restart, env);
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Must stay above client, whose initialiser calls dir.path(): members are built in declaration
  // order.
  kvtest::ScratchDir dir;
  std::shared_ptr<SdkClient> client = kvtest::test_client(dir.path());
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::vector<std::string> targets, lines;
  int raised = 0;
};

TEST_F(FakeLocalService, AFreshStartIsNewAndMarksTheOwnerRecord) {
  reply("/start", 200, R"({"success":true})");
  // The record begins without a start time, so the one read back below must have been written
  // during start().
  tolvik::write_owner_info(
      dir.path() / "sharing-owner.json",
      {"kalvora", "Kalvora", static_cast<std::uint32_t>(::getpid()), std::nullopt, 1, std::nullopt, true});
  EXPECT_FALSE(start(false));
  EXPECT_EQ(lines, std::vector<std::string>{"sdk: start (new=true)"});
  EXPECT_EQ(tolvik::read_owner_info(dir.path() / "sharing-owner.json")->sdk_started_at, 1'700'000'123u);
  EXPECT_EQ(raised, 1);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0],
            "/start?apikey=5f0c7a1e-3b2d-4c9e-8a71-0d6e2b9f4c13&harvesterName=Corravine+C%2B%2B20+FFI+SDK+Kalvora"
            "&deviceInfo=Tolvik+Windows+utilities+%28kalvora%29&appVersion=1.4.2&debug=false");
}

TEST_F(FakeLocalService, AlreadyRunningInCapitalsIsAStartThatIsNotNew) {
  // The 409 still counts as a start because its msg says so, whatever the letter case; the owner
  // record gets its start time here too.
  reply("/start", 409, R"({"msg":"ALREADY RUNNING"})");
  tolvik::write_owner_info(
      dir.path() / "sharing-owner.json",
      {"kalvora", "Kalvora", static_cast<std::uint32_t>(::getpid()), std::nullopt, 1, std::nullopt, true});
  EXPECT_TRUE(start(false));
  EXPECT_EQ(lines, std::vector<std::string>{"sdk: start (new=false)"});
  EXPECT_TRUE(tolvik::read_owner_info(dir.path() / "sharing-owner.json")->sdk_started_at);
}

TEST_F(FakeLocalService, AFailedStartShowsTheUrlWithoutItsQueryAndTheWholeBody) {
  reply("/start", 500, "internal trouble");
  EXPECT_FALSE(start(false));
  EXPECT_EQ(lines, std::vector<std::string>{"sdk: start failed: " + url("/start") + ": HTTP 500 internal trouble"});
  EXPECT_EQ(raised, 0);
}

TEST_F(FakeLocalService, ARestartStopsFirstAndNotRunningCountsAsStopped) {
  // The 400 must not end the restart: its message, matched without regard to case, means there is
  // nothing left to stop.
  reply("/stop", 400, R"({"message":"service is NOT RUNNING"})");
  reply("/start", 200, R"({})");
  EXPECT_TRUE(start(true));  // no success: not new
  EXPECT_EQ(lines, std::vector<std::string>{"sdk: start (new=false)"});
  EXPECT_EQ(targets.front(), "/stop");
  EXPECT_EQ(*stop_local_service(*client), true);
}

TEST_F(FakeLocalService, ErrorMessagesComeFromMsgOrMessageOnlyWhenTheyAreTexts) {
  // The number in msg is not taken as a message, and the error quotes the whole body instead.
  reply("/stop", 400, R"({"msg":5,"message":"text"})");
  EXPECT_EQ(stop_local_service(*client).error(), url("/stop") + R"(: HTTP 400 {"msg":5,"message":"text"})");
  reply("/status", 204, "");
  EXPECT_FALSE(status_probe(static_cast<std::uint16_t>(port)));
  auto raw = local_request("POST", static_cast<std::uint16_t>(port), "/nothing", {});
  EXPECT_THAT(raw.error(), testing::StartsWith(url("/nothing") + ": HTTP 404"));
}

TEST(LocalServiceQuery, TheHarvesterNameIsCutToEightyCharacters) {
  SdkConfig config;
  config.api_key = "k";
  config.device_name = std::string(100, 'd');
  auto pairs = start_query(config);
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1].first, "harvesterName");
  // The prefix is 24 characters long, so 56 of the 100 d's fit into the limit of 80.
  EXPECT_EQ(pairs[1].second, "Corravine C++20 FFI SDK " + std::string(56, 'd'));
  EXPECT_EQ(form_encode("a b+c&d=é"), "a+b%2Bc%26d%3D%C3%A9");
}

TEST(LocalServiceQuery, NoServiceMeansCallInitializeFirst) {
  kvtest::ScratchDir dir;
  auto client = kvtest::test_client(dir.path());
  EXPECT_EQ(local_port(*client).error(), "call initialize() first");
  std::vector<std::string> lines;
  tolvik::LocalStartEnv env{[&](const std::string& l) { lines.push_back(l); }, dir.path() / "o.json", 1,
                            [] { return std::uint64_t{1}; }, [] {}};
  EXPECT_FALSE(tolvik::start_local_service(*client, false, env));
  EXPECT_EQ(lines, std::vector<std::string>{"sdk: start failed: call initialize() first"});
  // A shutdown of a client that never started sends nothing but still removes the port file.
  kvtest::write_bytes(port_file_path(dir.path()), "1234");
  sdk_shutdown(*client);
  EXPECT_FALSE(std::filesystem::exists(port_file_path(dir.path())));
}

}  // namespace
