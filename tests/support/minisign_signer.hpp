// Minisign keys and signatures made at test time with the minisign tool, handed over as the
// base64 of the whole file, the form the release feed and the build settings use.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kvtest {

inline std::string file_base64(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline bool run_tool(const std::vector<std::string>& argv) {
  plat::SpawnOptions options;
  options.search_path = true;
  options.quiet = true;
  auto spawned = plat::spawn_process(argv, options);
  if (!spawned.ok()) return false;
  return plat::wait_process(spawned.pid, 30'000).success();
}

class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(run_tool({"minisign", "-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()}))
        << "minisign -G failed";
  }
  // The build setting's form: base64 of the .pub file.
  std::string public_base64() const { return file_base64(pub_); }

  // Signs file with the trusted comment; legacy gives the "Ed" form. Base64 of the .minisig.
  std::string sign(const std::filesystem::path& file, const std::string& trusted, bool legacy = false) const {
    auto out = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv{"minisign", "-S", "-s", sec_.string(), "-m", file.string(), "-x", out, "-t", trusted};
    if (legacy) argv.push_back("-l");
    EXPECT_TRUE(run_tool(argv)) << "minisign -S failed";
    return file_base64(out);
  }

 private:
  std::filesystem::path pub_, sec_;
};

}  // namespace kvtest
