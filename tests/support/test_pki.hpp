// Certificates for the tests' TLS services, made with the openssl tool when first asked for.
#pragma once

#include <filesystem>
#include <string>

namespace kvtest {

struct TestPki {
  std::filesystem::path ca_cert;      // what the client trusts
  std::filesystem::path server_cert;  // for 127.0.0.1, 127.0.0.2 and localhost, signed by the CA
  std::filesystem::path server_key;
};

// The test build's own CA: the folder of its CA file (config::build_settings().ca_file), made
// once for every test process under a lock. Aborts the test program when openssl fails.
const TestPki& test_pki();

// A separate CA and server certificate in dir (for "a certificate from another CA").
TestPki make_pki(const std::filesystem::path& dir);

}  // namespace kvtest
