/*
 * Makes a test CA and a server certificate signed by it by running the openssl tool. make_pki()
 * builds a set in any folder, while test_pki() keeps one set shared by all test processes and
 * builds it through make_pki() when it is absent. A file lock and a final rename keep other
 * processes from seeing a half-made set.
 */
#include "tests/support/test_pki.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "config/build_settings.hpp"
#include "platform/process.hpp"

namespace kvtest {
namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::SpawnOptions options;
  options.cwd = cwd.string();
  options.search_path = true;
  options.quiet = true;
  auto child = plat::spawn_process(argv, options);
  auto status = child.ok() ? plat::wait_process(child.pid, 60000) : plat::ExitStatus{};
  if (!status.success()) {
    std::fprintf(stderr, "test_pki: openssl %s failed in %s\n", args.front().c_str(), cwd.c_str());
    std::abort();
  }
}

TestPki paths_in(const fs::path& dir) { return {dir / "ca.pem", dir / "server.pem", dir / "server.key"}; }

}  // namespace

TestPki make_pki(const fs::path& dir) {
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                       "extendedKeyUsage=serverAuth\n";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
           "-out", "ca.pem", "-days", "3650", "-subj", "/CN=Kalvora test CA"},
          dir);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
           "server.csr", "-subj", "/CN=127.0.0.1"},
          dir);
  // The names and usages come from server.ext, as the signing request itself carries only the
  // subject.
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "3650", "-extfile", "server.ext"},
          dir);
  return paths_in(dir);
}

const TestPki& test_pki() {
  static const TestPki pki = [] {
    const fs::path dir = fs::path(std::string(config::build_settings().ca_file)).parent_path();
    fs::create_directories(dir.parent_path());
    // Test processes run side by side: the first makes the folder, the others wait for it.
    const fs::path lock = dir.string() + ".lock";
    // The lock file lies beside the folder, not in it, because the folder is removed and replaced
    // below. Closing the descriptor releases the lock.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::abort();
    // The folder arrives by rename only once complete, so the key, made by a late step, stands for
    // the whole set.
    if (!fs::exists(dir / "server.key")) {
      const fs::path work = dir.string() + ".new." + std::to_string(::getpid());
      fs::remove_all(work);
      make_pki(work);
      // A rename can't replace a folder that has files in it, so an incomplete one goes first.
      fs::remove_all(dir);
      fs::rename(work, dir);
    }
    ::close(fd);
    return paths_in(dir);
  }();
  return pki;
}

}  // namespace kvtest
