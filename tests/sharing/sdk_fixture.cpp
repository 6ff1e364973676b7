/*
 * Prepares signed copies of the library double and SDK clients for tests. Signing and key making
 * go through one helper that runs the minisign tool and waits for it; the file helpers move whole
 * files as raw bytes. An installed double is written first and signed afterwards, which leaves its
 * signature file beside it.
 */
#include "tests/sharing/sdk_fixture.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace kvtest {

namespace fs = std::filesystem;

namespace {
// A failed ASSERT returns from this function only. The test is marked as failed, but the caller
// carries on: make_foreign_key, for one, still returns its path. The failure text reads argv[1],
// so pass at least two elements.
void run(const std::vector<std::string>& argv) {
  plat::SpawnOptions options;
  options.search_path = true;
  options.quiet = true;
  auto spawned = plat::spawn_process(argv, options);
  ASSERT_TRUE(spawned.ok()) << spawned.error;
  auto status = plat::wait_process(spawned.pid, 30'000);
  ASSERT_TRUE(status.success()) << argv[0] << " " << argv[1];
}
}  // namespace

void minisign_sign(const fs::path& file, const fs::path& secret_key, const std::string& trusted) {
  run({"minisign", "-S", "-s", secret_key.string(), "-m", file.string(), "-x", file.string() + ".minisig", "-t",
       trusted});
}

fs::path make_foreign_key(const fs::path& dir) {
  fs::create_directories(dir);
  // -W makes a key without a password, so later signing does not prompt, and -f overwrites a pair
  // already in dir.
  run({"minisign", "-G", "-f", "-W", "-p", (dir / "foreign.pub").string(), "-s", (dir / "foreign.key").string()});
  return dir / "foreign.key";
}

fs::path double_path(const std::string& variant) { return fs::path(KV_DOUBLE_DIR) / (variant + ".so"); }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void install_signed_double(const fs::path& dest, const std::string& variant) {
  // The bytes must be at dest before signing, because minisign signs the file it finds there.
  write_bytes(dest, read_bytes(double_path(variant)));
  minisign_sign(dest);
}

fs::path library_in(const fs::path& root) { return root / "native_libs_v2" / "linux_amd64" / "libcorravine.so"; }

sdk::Endpoints loopback_mirror_endpoints() {
  // Starts from the built-in endpoints, so everything but the three domains keeps its value.
  sdk::Endpoints e = sdk::built_in_endpoints();
  e.primary_domain = "127.0.0.1";
  e.second_domain = "127.0.0.3";
  e.third_domain = "127.0.0.2";
  return e;
}

std::shared_ptr<sdk::SdkClient> test_client(const fs::path& root, const sdk::Endpoints& remote) {
  auto made = sdk::create_sdk({std::string("5f0c7a1e-3b2d-4c9e-8a71-0d6e2b9f4c13"), "Kalvora", "1.4.2", "kalvora"},
                              root, remote);
  EXPECT_TRUE(made.ok());
  return *made;
}

}  // namespace kvtest
