// Helpers of the SDK tests: signing with the test build's key (or another one) through the
// minisign tool, the library double's files, and endpoints pointing at loopback fakes.
#pragma once

#include <filesystem>
#include <string>

#include "sdk/endpoints.hpp"
#include "sdk/sdk_client.hpp"

namespace kvtest {

// Signs file into file.minisig; the trusted comment names the library file by default.
void minisign_sign(const std::filesystem::path& file, const std::filesystem::path& secret_key = KV_SIGNING_KEY,
                   const std::string& trusted = "file:libcorravine.so version:2.3.4");
// A fresh key pair in dir; returns the secret key's path.
std::filesystem::path make_foreign_key(const std::filesystem::path& dir);

// The double's build ("corravine_double", "..._no_stop", "..._required_only").
std::filesystem::path double_path(const std::string& variant = "corravine_double");
std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// Copies the double to dest and signs it there.
void install_signed_double(const std::filesystem::path& dest, const std::string& variant = "corravine_double");

// root/native_libs_v2/linux_amd64/libcorravine.so
std::filesystem::path library_in(const std::filesystem::path& root);

// The test build's endpoints with the domains set so URLs of the two TLS fakes (127.0.0.1 and
// 127.0.0.2, same port) form a mirror pair: primary "127.0.0.1", third "127.0.0.2".
sdk::Endpoints loopback_mirror_endpoints();

std::shared_ptr<sdk::SdkClient> test_client(const std::filesystem::path& root,
                                            const sdk::Endpoints& remote = sdk::built_in_endpoints());

}  // namespace kvtest
