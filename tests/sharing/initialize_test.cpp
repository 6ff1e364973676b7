// Each case runs in its own process (ctest), since a process loads the native library once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "sdk/initialize.hpp"
#include "sdk/local_service.hpp"
#include "sdk/native_library.hpp"
#include "tests/sharing/sdk_fixture.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/tls_server.hpp"

using namespace sdk;
using testing::HasSubstr;
using testing::Not;

namespace {

// The client is built before any server starts, so the port can't be chosen at run time.
constexpr int kContentPort = 47803;

// The members depend on their order: root needs dir, and lib and client need root. The callbacks
// in deps point into the fixture and count what initialize() asks for.
class Initialise : public testing::Test {
 protected:
  kvtest::ScratchDir dir;
  std::filesystem::path root = dir.path() / "sdk";
  std::filesystem::path lib = kvtest::library_in(root);
  std::shared_ptr<SdkClient> client = kvtest::test_client(root);
  int update_threads = 0;
  int sleeps = 0;
  // Waiting only raises a counter, so even the twenty probes below take no real time. The clock
  // stands still at 1,700,000,000, which the timestamps in the download log are chosen to match.
  // The last callback counts requests for an update thread without starting one.
  InitializeDeps deps{[this](std::chrono::milliseconds) { ++sleeps; }, [] { return false; },
                      [] { return std::uint64_t{1'700'000'000}; }, [this](SdkClient&) { ++update_threads; }};
  std::unique_ptr<kvtest::TlsServer> content;

  // The handlers hold copies of the body and the signature, since these locals are gone by the
  // time a request arrives.
  void serve_library() {
    kvtest::install_signed_double(dir.path() / "served" / "libcorravine.so");
    auto body = kvtest::read_bytes(dir.path() / "served" / "libcorravine.so");
    auto sig = kvtest::read_bytes(dir.path() / "served" / "libcorravine.so.minisig");
    content = std::make_unique<kvtest::TlsServer>();
    content->server().Get(
        "/native_libs_v2/linux_amd64/libcorravine.so",
        [body](const httplib::Request&, httplib::Response& r) { r.set_content(body, "application/octet-stream"); });
    content->server().Get("/native_libs_v2/linux_amd64/libcorravine.so.minisig",
                          [sig](const httplib::Request&, httplib::Response& r) { r.set_content(sig, "text/plain"); });
    ASSERT_TRUE(content->start(kContentPort));
  }
  // The double logs the calls it receives here, which lets the tests check their order as well as
  // their presence.
  std::string calls() { return kvtest::read_bytes(native_data_dir(root) / "double-calls.log"); }
  // Steers the double's behaviour; the tests write it before initialize() so that it is in place
  // when the library runs.
  void control(const std::string& json) { kvtest::write_bytes(native_data_dir(root) / "double-control.json", json); }
  std::string init_error() {
    auto r = initialize(*client, deps);
    return r.ok() ? "ok" : r.error();
  }
  // The library stays loaded even after a test ends early, so its server is stopped here through
  // the library itself, whatever state the client is in.
  void TearDown() override {
    if (loaded_native_library()) loaded_native_library()->stop_server();
  }
};

TEST_F(Initialise, AFirstRunDownloadsLoadsAndStartsTheServerThenRepeatsCheaply) {
  serve_library();
  ASSERT_EQ(init_error(), "ok");
  auto state = client->state_snapshot();
  ASSERT_TRUE(state.running);
  // This must be an ASSERT, because the port is dereferenced below.
  ASSERT_TRUE(state.port);
  EXPECT_EQ(state.library->file_name, "libcorravine.so");
  EXPECT_EQ(kvtest::read_bytes(port_file_path(root)), std::to_string(*state.port));
  // A successful first run also leaves a backup with its signature, which later runs can restore
  // from.
  EXPECT_EQ(kvtest::read_bytes(good_copy_path(lib)), kvtest::read_bytes(lib));
  EXPECT_TRUE(std::filesystem::exists(signature_path(good_copy_path(lib))));
  EXPECT_THAT(calls(), HasSubstr("storage " + native_data_dir(root).string() + "\n"));
  EXPECT_THAT(calls(), HasSubstr("logfile " + (native_data_dir(root) / "corravine.log").string() + "\n"));
  EXPECT_TRUE(status_probe(*state.port));
  EXPECT_EQ(update_threads, 1);
  // One request fetches the library and one its signature.
  EXPECT_EQ(content->requests().size(), 2u);

  // The second call finds everything in place: the port is the same, no second update thread is
  // asked for, and the request count stays at 2.
  ASSERT_EQ(init_error(), "ok");
  EXPECT_EQ(client->state_snapshot().port, state.port);
  EXPECT_EQ(update_threads, 1);
  EXPECT_EQ(content->requests().size(), 2u);

  // The shutdown stops the service and removes the port file; the library stays loaded.
  sdk_shutdown(*client);
  EXPECT_FALSE(client->state_snapshot().running);
  EXPECT_FALSE(std::filesystem::exists(port_file_path(root)));
  // An update loop watches this flag, so raising it tells the loop to end.
  EXPECT_TRUE(client->update_stop->load());
  EXPECT_FALSE(status_probe(*state.port));
  EXPECT_THAT(calls(), HasSubstr("request POST /stop"));
  EXPECT_EQ(local_port(*client).error(), "call initialize() first");
}

TEST_F(Initialise, ATruncatedLibraryIsRestoredFromTheGoodCopyWithoutADownload) {
  kvtest::install_signed_double(lib);
  // The backup has to be taken before the damage below, or the truncated bytes would be what gets
  // saved.
  ASSERT_TRUE(save_good_copy(lib).ok());
  // The literal is split after \x7F because E is a hex digit and would be read as part of the
  // escape.
  kvtest::write_bytes(lib,
                      "\x7F"
                      "ELF truncated");
  ASSERT_EQ(init_error(), "ok");  // no content server: a download would have failed
  EXPECT_EQ(kvtest::read_bytes(lib), kvtest::read_bytes(kvtest::double_path()));
}

// Builds a file that passes the format checks and fails only when it is loaded. At 1,100,000 bytes
// it is above the minimum of 1,048,576, and its header names a 64-bit little-endian shared object
// for x86-64. Everything after the first 20 bytes is filler that the loader can't use.
std::string unloadable_elf() {
  std::string b(1'100'000, '\x01');
  b.replace(0, 20,
            std::string("\x7F"
                        "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3E\0",
                        20));
  return b;
}

TEST_F(Initialise, AnUnloadableLibraryIsReplacedByADownload) {
  // The broken file is signed as well, so the signature check lets it through and the load itself
  // is what fails. No good copy exists, which leaves the download as the way out.
  kvtest::write_bytes(lib, unloadable_elf());
  kvtest::minisign_sign(lib);
  serve_library();
  ASSERT_EQ(init_error(), "ok");
  EXPECT_EQ(kvtest::read_bytes(lib), kvtest::read_bytes(kvtest::double_path()));
  EXPECT_TRUE(loaded_native_library());
}

TEST_F(Initialise, AnUnloadableLibraryPastTheDailyLimitReportsBothErrors) {
  kvtest::write_bytes(lib, unloadable_elf());
  kvtest::minisign_sign(lib);
  // These downloads are 1000, 900 and 800 s old on the fixed clock, so the limit of three is
  // reached. The oldest leaves the 24 h window in 85,400 s, about 23.7 h, which the message gives
  // as 24 h.
  kvtest::write_bytes(lib.parent_path() / "download-log.json", R"({"downloads":[1699999000,1699999100,1699999200]})");
  auto error = init_error();
  EXPECT_THAT(error, HasSubstr("couldn't load " + lib.string() + ": "));
  EXPECT_THAT(error, HasSubstr("; re-download: native library downloaded 3 times in 24 h; next try in about 24 h"));
  // The unloadable file is gone although nothing could replace it.
  EXPECT_FALSE(std::filesystem::exists(lib));
  EXPECT_FALSE(loaded_native_library());
}

TEST_F(Initialise, AnOlderLibraryGetsNoLogFile) {
  kvtest::install_signed_double(lib);
  // The double exports the log file function, so the reported version alone decides: 2.3.3 gets no
  // log file, while the first test's library does. The storage directory is set for both.
  control(R"({"version":"2.3.3"})");
  ASSERT_EQ(init_error(), "ok");
  EXPECT_THAT(calls(), HasSubstr("storage "));
  EXPECT_THAT(calls(), Not(HasSubstr("logfile ")));
}

TEST_F(Initialise, AServerThatNeverAnswersIsStoppedAfterTwentyProbes) {
  kvtest::install_signed_double(lib);
  // The start call succeeds but nothing answers on the port, which only the status probes can
  // reveal.
  control(R"({"serve":false})");
  auto error = init_error();
  EXPECT_THAT(error, testing::MatchesRegex("Go server started but /status failed on port [0-9]+"));
  EXPECT_EQ(sleeps, 20);
  // The failed start is undone: stop is called and its string released, and no update thread is
  // requested.
  EXPECT_THAT(calls(), testing::EndsWith("stop\nfree\n"));
  EXPECT_FALSE(client->state_snapshot().running);
  EXPECT_EQ(update_threads, 0);
}

TEST_F(Initialise, AStartErrorIsReported) {
  kvtest::install_signed_double(lib);
  // Here the library itself reports the failure, and its text is passed on behind a fixed prefix.
  control(R"({"start_error":"bind error"})");
  EXPECT_EQ(init_error(), "Go server failed to start: bind error");
}

TEST_F(Initialise, AServerThisProcessDidNotStartIsNotAdopted) {
  kvtest::install_signed_double(lib);
  httplib::Server foreign;
  int hits = 0;
  // This server would give a plausible status, so only the hit count can show that it was never
  // asked.
  foreign.Get("/status", [&](const httplib::Request&, httplib::Response& r) {
    ++hits;
    r.set_content(R"({"current_status":2})", "application/json");
  });
  int port = foreign.bind_to_any_port("127.0.0.1");
  std::thread t([&] { foreign.listen_after_bind(); });
  // The port file points at a live server, yet a port file alone is not proof that this process
  // started it.
  kvtest::write_bytes(port_file_path(root), " +" + std::to_string(port) + "\n");
  ASSERT_EQ(init_error(), "ok");
  EXPECT_NE(client->state_snapshot().port, port);
  EXPECT_EQ(hits, 0);
  EXPECT_THAT(calls(), testing::StartsWith("storage "));
  EXPECT_THAT(calls(), HasSubstr("stop\n"));  // whatever an earlier run left is stopped first
  // The listening thread uses foreign by reference and must be joined before either object is
  // destroyed.
  foreign.stop();
  t.join();

  // A new client of this process finds the server its library started and adopts it.
  auto again = kvtest::test_client(root);
  // The new client starts with empty state, so an equal port shows that it took over the running
  // server and started no other.
  const auto port_before = client->state_snapshot().port;
  auto adopted = initialize(*again, deps);
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(again->state_snapshot().port, port_before);
}

TEST_F(Initialise, AWaitingUpdateIsAppliedBeforeTheFirstLoadAndAnInvalidOneDeleted) {
  kvtest::install_signed_double(lib);
  const auto waiting = lib.parent_path() / "temp_libcorravine.so";
  // An HTML page fails validation, so it is deleted and the installed library is loaded in its
  // place.
  kvtest::write_bytes(waiting, "<!doctype html>");
  ASSERT_EQ(init_error(), "ok");
  EXPECT_FALSE(std::filesystem::exists(waiting));
}

TEST(NativeLoader, AMissingRequiredExportLeavesTheSlotEmpty) {
  // The failing loads must come first, because one successful load fills the slot for the rest of
  // the process. The bytes are what gets loaded; the path is used for messages and as the record
  // of origin, so it need not exist.
  auto bytes = kvtest::read_bytes(kvtest::double_path("corravine_double_no_stop"));
  auto failed = load_native_library("/x/libcorravine.so", bytes);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "missing symbol StopGoServer_C: dlsym failed");
  EXPECT_FALSE(loaded_native_library());
  auto junk = load_native_library("/x/libcorravine.so", "not a library");
  EXPECT_THAT(junk.error(), testing::StartsWith("couldn't load /x/libcorravine.so: "));

  // The exports for the device id, the storage directory and the log file are optional: the load
  // succeeds and their pointers stay empty. Using a missing one then gives an error and not a null
  // call.
  auto only_required = load_native_library("/y/libcorravine.so",
                                           kvtest::read_bytes(kvtest::double_path("corravine_double_required_only")));
  ASSERT_TRUE(only_required.ok());
  EXPECT_FALSE((*only_required)->get_device_id);
  EXPECT_FALSE((*only_required)->set_storage_dir);
  EXPECT_FALSE((*only_required)->set_log_file);
  EXPECT_EQ(native_device_id().error(), "GetDeviceId_C is not exported by this native library (use native_libs_v2)");
  // Once loaded, later calls return the first library whatever they pass.
  auto second = load_native_library("/z/other.so", kvtest::read_bytes(kvtest::double_path()));
  ASSERT_TRUE(second.ok());
  // The same pointer comes back, and its path is still the first one, so the third path and its
  // bytes were ignored.
  EXPECT_EQ(*second, *only_required);
  EXPECT_EQ((*second)->path, "/y/libcorravine.so");
}

TEST(NativeLoader, StringsAreCopiedLossilyAndReleasedOnce) {
  EXPECT_EQ(native_device_id().error(), "call initialize() first");
  // Being static, the counter can be changed by a lambda without captures.
  static int released = 0;
  auto release = [](char* p) {
    ++released;
    std::free(p);
  };
  // A null string gives no value and must not reach the release function.
  EXPECT_FALSE(take_c_string(release, nullptr));
  EXPECT_EQ(released, 0);
  // The byte 0xFF can't occur in UTF-8, so it becomes U+FFFD, the three bytes EF BF BD. The
  // argument comes from strdup, which matches the free in release.
  EXPECT_EQ(take_c_string(release, ::strdup("ok\xFF!")), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(released, 1);
}

}  // namespace

namespace {

// The update thread's body with its 600 s as 120 sleeps that take no time; the stop flag is set
// after the first fetch.
struct UpdateRun {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  int sleeps = 0;
  void run(const std::filesystem::path& dir) {
    UpdateLoopDeps deps{[this](std::chrono::seconds d) {
                          // Sleeping in short steps lets the loop notice the stop flag within 5 s.
                          EXPECT_EQ(d, std::chrono::seconds(5));
                          // Sleeps 1 to 120 make up the 600 s, and number 121 is the first one
                          // after the fetch. Stopping there gives exactly one pass.
                          if (++sleeps == 121) stop->store(true);
                        },
                        [] { return false; }, [] { return std::uint64_t{1'700'000'000}; }};
    library_update_loop(dir, native_library_name(), built_in_endpoints(), stop, deps);
  }
};

TEST(LibraryUpdate, ANewerVersionIsFetchedIntoTheWaitingFileOnceNoneIsWaiting) {
  kvtest::ScratchDir dir;
  // The update loop compares the feed with the loaded library, so one has to be loaded first.
  ASSERT_TRUE(load_native_library("/x/libcorravine.so", kvtest::read_bytes(kvtest::double_path())).ok());
  kvtest::install_signed_double(dir.path() / "served" / "libcorravine.so");
  auto body = kvtest::read_bytes(dir.path() / "served" / "libcorravine.so");
  auto sig = kvtest::read_bytes(dir.path() / "served" / "libcorravine.so.minisig");
  // The handler holds this string by reference, so assigning to it later changes what the server
  // answers.
  std::string feed = R"({"dynamicBindingVersion":"2.3.4"})";
  kvtest::TlsServer content;
  content.server().Get("/native_libs_v2/version.json",
                       [&](const httplib::Request&, httplib::Response& r) { r.set_content(feed, "application/json"); });
  content.server().Get(
      "/native_libs_v2/linux_amd64/libcorravine.so",
      [&](const httplib::Request&, httplib::Response& r) { r.set_content(body, "application/octet-stream"); });
  content.server().Get("/native_libs_v2/linux_amd64/libcorravine.so.minisig",
                       [&](const httplib::Request&, httplib::Response& r) { r.set_content(sig, "text/plain"); });
  ASSERT_TRUE(content.start(kContentPort));
  const auto waiting = dir.path() / "lib" / "temp_libcorravine.so";

  UpdateRun same;
  same.run(dir.path() / "lib");  // the loaded library is 2.3.4: nothing to fetch
  EXPECT_EQ(same.sleeps, 121);
  EXPECT_FALSE(std::filesystem::exists(waiting));
  // The single request is for the version; equal versions fetch nothing more.
  ASSERT_EQ(content.requests().size(), 1u);

  feed = R"({"dynamicBindingVersion":"v2.3.5"})";
  UpdateRun newer;
  newer.run(dir.path() / "lib");
  EXPECT_EQ(kvtest::read_bytes(waiting), body);
  EXPECT_TRUE(validate_native_file(waiting, built_in_endpoints()).ok());
  // The second run adds three requests to the first one: version, library and signature.
  EXPECT_EQ(content.requests().size(), 4u);

  UpdateRun already;
  already.run(dir.path() / "lib");  // an update is waiting: left alone
  // Only the version was asked for this time, so the waiting file was not downloaded again.
  EXPECT_EQ(content.requests().size(), 5u);
}

}  // namespace

namespace {

TEST(InitialiseWithoutAKey, TouchesNoFileAndDownloadsNothing) {
  kvtest::ScratchDir dir;
  auto remote = built_in_endpoints();
  remote.signing_pubkey = "";
  auto client = kvtest::test_client(dir.path(), remote);
  // A valid library is installed so that the refusal can't come from a missing file. It must still
  // be there afterwards, and not loaded.
  kvtest::install_signed_double(kvtest::library_in(dir.path()));
  InitializeDeps deps{[](std::chrono::milliseconds) {}, [] { return false; }, [] { return std::uint64_t{1}; }, nullptr};
  auto r = initialize(*client, deps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no signing key for the native library in this build");
  EXPECT_TRUE(std::filesystem::exists(kvtest::library_in(dir.path())));
  EXPECT_FALSE(loaded_native_library());
}

}  // namespace

namespace {

TEST(InitialiseRestore, AnUnloadableLibraryIsRestoredFromAGoodCopyFirst) {
  kvtest::ScratchDir dir;
  auto client = kvtest::test_client(dir.path());
  const auto lib = kvtest::library_in(dir.path());
  kvtest::install_signed_double(good_copy_path(lib));
  kvtest::write_bytes(lib, unloadable_elf());
  kvtest::minisign_sign(lib);
  // The last callback is null, and initialize() must succeed without it.
  InitializeDeps deps{[](std::chrono::milliseconds) {}, [] { return false; }, [] { return std::uint64_t{1}; }, nullptr};
  auto r = initialize(*client, deps);  // no content server: a download would fail
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(kvtest::read_bytes(lib), kvtest::read_bytes(kvtest::double_path()));
  // There is no fixture here to stop the server at the end.
  loaded_native_library()->stop_server();
}

}  // namespace
