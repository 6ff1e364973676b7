/*
 * Takes an update through its whole path against local release servers: check_server turns a feed
 * answer into an Update, a NoUpdate or a ServerError, download turns the Update into verified
 * bytes or an UpdateError, and install writes those bytes and starts them. UpdateHelperTest holds
 * the server, keys and settings the tests share. A release has to be offered before it is asked
 * for, since the server answers from routes set beforehand. InstallTest builds on that fixture but
 * swaps process start and exit for recorders, so the test process survives an install.
 */
#include "framework/update/update_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/updater/server_check.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/updater/release_server.hpp"

namespace kvtest {
namespace {

using fw::update::UpdateError;
using fw::update::UpdateErrorKind;
using testing::HasSubstr;
using tolvik::NoUpdate;
using tolvik::ServerAnswer;
using tolvik::ServerError;

class UpdateHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // Has to exist before any sign() or offer() call, as both read this file.
    write_text(installer_path, "#!/bin/sh\necho installing\n");
    settings.updater.pubkey = key1.public_base64();
    settings.updater.require_signed_version = true;
    settings.updater.install_mode = "quiet";
    settings.target = fw::update::UpdateTarget{"0.3.5", "kalvora", "linux-x86_64"};
    settings.app_id = "kalvora";
    settings.update_id = "0123456789abcdef";
    // Loose for a loaded machine; only the stall case waits it out, with a short one of its own.
    settings.timeout = std::chrono::seconds(10);
  }
  // Signs the installer as it is on disk now. The version is only text in the trusted comment, so
  // a test can sign the right bytes under a wrong version or none.
  std::string sign(const std::string& trusted, const MinisignKey& key, bool legacy = false) {
    return key.sign(installer_path, trusted, legacy);
  }
  // Publishes the installer bytes and a stable feed entry pointing at them. The signature goes in
  // unchecked, so it may be deliberately wrong; other channels need server.feed directly.
  void offer(const std::string& version, const std::string& signature,
             nlohmann::json extra = nlohmann::json::object()) {
    server.set("/files/inst", Route{200, read_text(installer_path)});
    server.feed("kalvora", "stable", version, signature, "/files/inst", extra);
  }
  // Hands over the settings as they stand at this call, so a test can change the channel or the
  // timeout between two asks.
  ServerAnswer ask(const std::string& base, const std::string& key) {
    return tolvik::check_server(settings, base, key);
  }
  ServerAnswer ask() { return ask(server.origin(), key1.public_base64()); }

  // Declared first because the installer path and the keys are built from it; members are
  // destroyed in reverse, so the folder object also outlasts the server.
  ScratchDir dir;
  std::filesystem::path installer_path = dir / "inst";
  MinisignKey key1{dir / "keys", "k1"};
  MinisignKey key2{dir / "keys", "k2"};
  // Never given to a check as an accepted key; it signs the release that must be refused.
  MinisignKey foreign{dir / "keys", "k3"};
  ReleaseServer server;
  tolvik::CheckSettings settings;
};

TEST_F(UpdateHelperTest, CheckAsksTheFeedOfAppAndChannelWithTheVersionAndTheUpdateId) {
  offer("0.3.6", sign("version:0.3.6", key1));
  auto answer = ask();
  ASSERT_TRUE(std::holds_alternative<fw::update::Update>(answer));
  const auto& update = std::get<fw::update::Update>(answer);
  EXPECT_EQ(update.version, "0.3.6");
  EXPECT_EQ(update.url, server.origin() + "/files/inst");
  EXPECT_EQ(update.installer_args, (std::vector<std::string>{"/S", "/R", "/ARGS", "--autostart", "--updated"}));
  auto requests = server.tls().requests();
  // One request means that the check read the feed and did not fetch the installer. It is an
  // ASSERT because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/kalvora/stable/latest.json?v=0.3.5");
  EXPECT_EQ(requests[0].header("X-Tolvik-Update-Id"), "0123456789abcdef");

  // Equal to the running 0.3.5, so there is nothing to install even though the signature is valid.
  offer("0.3.5", sign("version:0.3.5", key1));
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(ask()));
  // Each channel has its own feed.
  settings.channel = tolvik::ReleaseChannel::Staging;
  server.feed("kalvora", "staging", "0.4.0-beta.1", sign("version:0.4.0-beta.1", key1), "/files/inst");
  ASSERT_TRUE(std::holds_alternative<fw::update::Update>(ask()));
  EXPECT_EQ(std::get<fw::update::Update>(ask()).version, "0.4.0-beta.1");
  EXPECT_EQ(server.tls().requests().back().target, "/kalvora/staging/latest.json?v=0.3.5");
  settings.channel = tolvik::ReleaseChannel::Stable;
  // The top-level entry stands in when the platform has none.
  server.set("/kalvora/stable/latest.json",
             Route{200, nlohmann::json{{"version", "0.3.7"}, {"url", "https://x/i"}, {"signature", "s"}}.dump(), {}});
  // The signature "s" is no real one and still passes here: the check leaves judging it to the
  // download.
  ASSERT_TRUE(std::holds_alternative<fw::update::Update>(ask()));
  EXPECT_EQ(std::get<fw::update::Update>(ask()).url, "https://x/i");
}

TEST_F(UpdateHelperTest, EachFailureLandsInItsKind) {
  TestPki other = make_pki(dir / "other-pki");
  ReleaseServer foreign_ca(other);
  ASSERT_TRUE(foreign_ca.start());
  // A complete, newer release, so only the certificate can make this server fail.
  foreign_ca.feed("kalvora", "stable", "0.3.6", "s", "/files/inst");
  ReleaseServer closed;
  ASSERT_TRUE(closed.start());
  // Taken while the server runs, then the server is stopped: the address is well formed but nobody
  // listens on it.
  std::string closed_origin = closed.origin();
  closed.tls().stop();

  struct Case {
    const char* name;
    Route route;
    std::string base;
    const char* kind;
    // Only the beginning of the message is compared; what follows may vary.
    const char* text;
  } cases[] = {
      {"404", Route{404, ""}, server.origin(), "status", "could not fetch a valid release JSON: status 404"},
      {"500", Route{500, ""}, server.origin(), "status", "could not fetch a valid release JSON: status 500"},
      {"bad JSON", Route{200, "{\"version\": ", {}}, server.origin(), "response", "failed to deserialize release JSON"},
      {"no version", Route{200, "{}", {}}, server.origin(), "response", "failed to deserialize release JSON"},
      {"version that forges a log line", Route{200, R"({"version": "1.0\nupdate: installed 9.9.9"})", {}},
       server.origin(), "response", "failed to deserialize release JSON: invalid version \"1.0\\nupdate"},
      {"stall", Route{200, "{}", std::chrono::milliseconds(1300)}, server.origin(), "timeout", "operation timed out"},
      {"another CA", Route{}, foreign_ca.origin(), "tls", "tls error"},
      {"closed port", Route{}, closed_origin, "connect", "connect error"},
      {"unresolvable host", Route{}, "https://updates.nohost.invalid", "dns", "dns error"},
      {"plain http", Route{}, "http://127.0.0.1:1", "other", "the release feed address must be https"},
  };
  for (const auto& c : cases) {
    // A 404 gets in by its status and a 200 with "{}" by its body. A 200 with an empty body sets
    // nothing, which suits the cases that ask some other address.
    if (c.route.status != 200 || !c.route.body.empty()) server.set("/kalvora/stable/latest.json", c.route);
    // The stalled answer takes 1300 ms against a limit of 1000 ms. Its body "{}" would give kind
    // "response" if it arrived in time, so "timeout" shows that the limit cut it off.
    settings.timeout = c.route.stall.count() > 0 ? std::chrono::seconds(1) : std::chrono::seconds(10);
    auto answer = ask(c.base, key1.public_base64());
    ASSERT_TRUE(std::holds_alternative<ServerError>(answer)) << c.name;
    const auto& error = std::get<ServerError>(answer);
    EXPECT_EQ(error.kind, c.kind) << c.name << ": " << error.error;
    EXPECT_THAT(error.error, testing::StartsWith(c.text)) << c.name;
    EXPECT_EQ(error.host, tolvik::server_host(c.base)) << c.name;
    // The feed request ends in "?v=0.3.5"; the message must not carry that query along.
    EXPECT_THAT(error.error, testing::Not(HasSubstr("?v="))) << c.name;
    // JSON decoding turns the \n in the forged version into a real line break. The message has to
    // show it escaped again, or the text after it would look like a log entry of its own.
    EXPECT_EQ(error.error.find('\n'), std::string::npos) << c.name;
  }
}

TEST_F(UpdateHelperTest, ServersAreTriedInOrderAndKeyTwoIsAskedForOnTheSameServer) {
  ReleaseServer failing;
  ASSERT_TRUE(failing.start());
  failing.set("/kalvora/stable/latest.json", Route{500, ""});
  offer("0.3.6", sign("version:0.3.6", key2));
  std::vector<std::string> lines;
  // The first server answers 500 and is asked once, with no second try for key 2. The next one is
  // asked twice, once per key, and yields the offer. The single log line names the server that
  // answered and the failure before it.
  auto outcome = tolvik::check_servers_with(
      {failing.origin(), server.origin()}, key1.public_base64(), key2.public_base64(), "0.3.5",
      [this](const std::string& base, const std::string& key) { return ask(base, key); },
      [&](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(std::holds_alternative<tolvik::UpdateOffer>(outcome));
  EXPECT_EQ(failing.count("/kalvora/stable/latest.json"), 1);
  EXPECT_EQ(server.count("/kalvora/stable/latest.json"), 2);
  EXPECT_THAT(lines, testing::ElementsAre("update: " + tolvik::server_host(server.origin()) +
                                          " answered after: " + tolvik::server_host(failing.origin()) +
                                          ": could not fetch a valid release JSON: status 500"));
  // The offer carries key 2, so its download verifies.
  auto downloaded = fw::update::download(std::get<tolvik::UpdateOffer>(outcome).update);
  // The streamed text is evaluated only when the assertion fails, so std::get cannot throw on a
  // good download.
  ASSERT_TRUE(std::holds_alternative<std::string>(downloaded)) << std::get<UpdateError>(downloaded).text;
  EXPECT_EQ(std::get<std::string>(downloaded), read_text(installer_path));
}

TEST_F(UpdateHelperTest, DownloadChecksTheSignatureAndItsVersion) {
  struct Case {
    const char* name;
    std::string signature;
    // Empty means that the download must succeed.
    std::optional<UpdateErrorKind> kind;
  } cases[] = {
      {"prehashed", sign("timestamp:1\tfile:inst\tversion:0.3.6", key1), std::nullopt},
      {"legacy", sign("version:0.3.6", key1, true), std::nullopt},
      {"another key", sign("version:0.3.6", foreign), UpdateErrorKind::Minisign},
      {"other version", sign("version:0.3.7", key1), UpdateErrorKind::VersionMismatch},
      {"no version", sign("file:inst", key1), UpdateErrorKind::VersionMissing},
      {"garbage", "!!!", UpdateErrorKind::Base64},
  };
  for (const auto& c : cases) {
    offer("0.3.6", c.signature);
    auto answer = ask();
    // Even "!!!" gets through the check; each signature is first judged by the download below.
    ASSERT_TRUE(std::holds_alternative<fw::update::Update>(answer)) << c.name;
    auto downloaded = fw::update::download(std::get<fw::update::Update>(answer));
    if (!c.kind) {
      EXPECT_TRUE(std::holds_alternative<std::string>(downloaded)) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<UpdateError>(downloaded)) << c.name;
    EXPECT_EQ(std::get<UpdateError>(downloaded).kind, *c.kind) << c.name;
    // A wrong or absent version counts as a signature error too, not only a bad key or encoding.
    EXPECT_TRUE(std::get<UpdateError>(downloaded).is_signature_error()) << c.name;
  }
  // A redirect to another https address is followed.
  offer("0.3.6", sign("version:0.3.6", key1));
  auto redirected = std::get<fw::update::Update>(ask());
  server.set("/files/moved", Route{302, "", {}, server.origin() + "/files/inst"});
  // Only the address changes; the signature still fits because the redirect ends at the same
  // bytes.
  redirected.url = server.origin() + "/files/moved";
  EXPECT_TRUE(std::holds_alternative<std::string>(fw::update::download(redirected)));
  // A byte changed on the way: the signature no longer fits.
  offer("0.3.6", sign("version:0.3.6", key1));
  auto update = std::get<fw::update::Update>(ask());
  // The update was taken before this, so its signature covers the file without the extra "x". The
  // file on disk stays as it was.
  server.set("/files/inst", Route{200, read_text(installer_path) + "x"});
  auto tampered = fw::update::download(update);
  ASSERT_TRUE(std::holds_alternative<UpdateError>(tampered));
  EXPECT_EQ(std::get<UpdateError>(tampered).text, "minisign: signature verification failed");
  // A failed transfer is not a signature error.
  server.set("/files/inst", Route{404, ""});
  auto missing = fw::update::download(update);
  ASSERT_TRUE(std::holds_alternative<UpdateError>(missing));
  EXPECT_EQ(std::get<UpdateError>(missing).kind, UpdateErrorKind::HttpStatus);
  EXPECT_FALSE(std::get<UpdateError>(missing).is_signature_error());
}

class InstallTest : public UpdateHelperTest {
 protected:
  void SetUp() override {
    // googletest calls only the most derived SetUp, so the base part must be called by hand.
    UpdateHelperTest::SetUp();
    std::filesystem::create_directories(dir / "tmp");
    update.version = "0.3.6";
    update.package_name = "kalvora";
    update.installer_args = {"/S", "/R", "/ARGS", "--autostart", "--updated"};
    update.before_exit = [this] { steps.push_back("hook"); };
    // Records the file and its folder at the moment of the start, which is the state a real
    // installer would run from. spawn_result is read at call time, so a test can still change it
    // after SetUp.
    launch.spawn = [this](const std::vector<std::string>& argv, const plat::SpawnOptions& options) {
      steps.push_back("spawn");
      spawned_argv = argv;
      spawned_options = options;
      struct stat st {};
      // The mask drops the file type bits: 0100700 becomes 0700. If stat fails, the mode stays 0
      // and the test's comparison with 0700 fails.
      if (::stat(argv[0].c_str(), &st) == 0) file_mode = st.st_mode & 0777;
      if (::stat(std::filesystem::path(argv[0]).parent_path().c_str(), &st) == 0) folder_mode = st.st_mode & 0777;
      file_bytes = read_text(argv[0]);
      return spawn_result;
    };
    // Replaces the real exit, which would end the test run; install therefore returns to the test.
    launch.exit_success = [this] { steps.push_back("exit 0"); };
  }
  // Must stay above env_, which takes a pointer into this string.
  std::string tmp_ = (dir / "tmp").string();
  EnvScope env_{{"TMPDIR", tmp_.c_str()}};
  fw::update::Update update;
  fw::update::InstallLaunch launch;
  std::vector<std::string> steps, spawned_argv;
  plat::SpawnOptions spawned_options;
  plat::Spawned spawn_result{1234, ""};
  unsigned file_mode = 0, folder_mode = 0;
  std::string file_bytes;
};

TEST_F(InstallTest, WritesToAPrivateFolderRunsTheHookStartsDetachedAndExits) {
  (void)fw::update::install(update, "installer payload", launch);
  EXPECT_THAT(steps, testing::ElementsAre("hook", "spawn", "exit 0"));
  // The program path plus five arguments; the lines below index into the list and rely on this.
  ASSERT_EQ(spawned_argv.size(), 6u);
  EXPECT_THAT(std::filesystem::path(spawned_argv[0]).parent_path().filename().string(),
              testing::MatchesRegex("kalvora-0\\.3\\.6-updater-......"));
  EXPECT_EQ(std::filesystem::path(spawned_argv[0]).parent_path().parent_path(), dir / "tmp");
  EXPECT_THAT(std::vector<std::string>(spawned_argv.begin() + 1, spawned_argv.end()),
              testing::ElementsAre("/S", "/R", "/ARGS", "--autostart", "--updated"));
  EXPECT_EQ(folder_mode, 0700u);
  EXPECT_EQ(file_mode, 0700u);
  EXPECT_EQ(file_bytes, "installer payload");
  // The app exits right after the start, so the installer must not depend on it.
  EXPECT_TRUE(spawned_options.detached);
}

TEST_F(InstallTest, FileChangedDuringTheHookOrAFailedStartIsAnError) {
  update.before_exit = [this] {
    steps.push_back("hook");
    // The folder name ends in random characters, so the file is searched for. That it is found
    // shows the installer is written before the hook runs.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "tmp")) {
      if (entry.is_regular_file()) write_text(entry.path(), "swapped");
    }
  };
  auto error = fw::update::install(update, "installer payload", launch);
  EXPECT_EQ(error.text, "the installer changed on disk before it was started");
  // Neither "spawn" nor "exit 0": the file is compared after the hook, and a mismatch stops
  // everything.
  EXPECT_THAT(steps, testing::ElementsAre("hook"));

  update.before_exit = nullptr;
  steps.clear();
  spawn_result = plat::Spawned{-1, "Exec format error"};
  error = fw::update::install(update, "payload", launch);
  EXPECT_EQ(error.kind, UpdateErrorKind::Spawn);
  EXPECT_EQ(error.text, "cannot start the installer: Exec format error");
  // No "exit 0" after a failed start, so the app is still there to handle the error. The missing
  // hook is simply passed over.
  EXPECT_THAT(steps, testing::ElementsAre("spawn"));

  // The real start of a file that is no program fails the same way.
  auto real = fw::update::default_install_launch();
  // Still replaced, since a start that wrongly succeeded would otherwise end the test process.
  real.exit_success = [this] { steps.push_back("exit 0"); };
  // The literal is split because E is a hex digit and "\x7fE" would be read as one escape. The
  // bytes begin like an ELF file but hold no valid header, so the system refuses to run them.
  error = fw::update::install(update,
                              std::string("\x7f"
                                          "ELF not really",
                                          14),
                              real);
  EXPECT_EQ(error.kind, UpdateErrorKind::Spawn) << error.text;
}

}  // namespace
}  // namespace kvtest
