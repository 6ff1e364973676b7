/*
 * Checks what a native library file must pass before it is used, and how it is obtained and kept.
 * The format checks run on byte strings built by pe() and elf(), which hold just enough header to
 * reach each verdict. The signature and backup tests work on real files signed with a test key,
 * and the download tests fetch from local TLS servers with a fixed clock. Most failures are
 * compared by their exact text, so the wording is part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/library_files.hpp"
#include "sdk/library_signature.hpp"
#include "tests/sharing/sdk_fixture.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/tls_server.hpp"

using namespace sdk;
using testing::HasSubstr;

namespace {

constexpr int kContentPort = 47803;

// Builds a zero-filled file with the fields the check reads: MZ, the header offset at 0x3C in
// little-endian order, then the PE signature and the machine number at that offset. The size must
// cover at least the first 64 bytes.
std::string pe(std::size_t size, std::uint16_t machine, std::uint32_t pe_offset = 0x80) {
  std::string b(size, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<char>((pe_offset >> (8 * i)) & 0xFF);
  // An offset past the end, such as 2,000,000 in a file of 1,048,576 bytes, is stored but nothing
  // is written there. This yields a file whose header points outside it.
  if (pe_offset + 6 <= size) {
    b.replace(pe_offset, 4, std::string("PE\0\0", 4));
    b[pe_offset + 4] = static_cast<char>(machine & 0xFF);
    b[pe_offset + 5] = static_cast<char>(machine >> 8);
  }
  return b;
}

// Sets the fields for a 64-bit (byte 4), little-endian (byte 5) shared object (byte 16), with the
// machine number at 18 and 19. The size must be at least 20.
std::string elf(std::size_t size, std::uint16_t machine) {
  std::string b(size, '\0');
  b.replace(0, 4,
            "\x7F"
            "ELF");
  b[4] = 2;
  b[5] = 1;
  b[16] = 3;
  b[18] = static_cast<char>(machine & 0xFF);
  b[19] = static_cast<char>(machine >> 8);
  return b;
}

std::string error_of(const plat::Status<>& s) { return s.ok() ? "ok" : s.error(); }

TEST(LibraryChecks, TheWindowsFormat) {
  // Both limits are inclusive: exactly 1 MiB and exactly 200 MiB pass, while one byte less or more
  // is refused.
  EXPECT_EQ(error_of(check_pe_library(pe(1'048'576, 0x8664))), "ok");
  EXPECT_EQ(error_of(check_pe_library(pe(1'048'575, 0x8664))),
            "native library too small (1048575 bytes), probably truncated");
  EXPECT_EQ(error_of(check_pe_library(pe(209'715'200, 0x8664))), "ok");
  EXPECT_EQ(error_of(check_pe_library(pe(209'715'201, 0x8664))), "native library too large (209715201 bytes)");
  EXPECT_EQ(error_of(check_pe_library(pe(1'048'576, 0x014C))), "Windows DLL is for the wrong CPU (machine 0x014C)");
  EXPECT_EQ(error_of(check_pe_library(pe(1'048'576, 0xAA64))), "Windows DLL is for the wrong CPU (machine 0xAA64)");
  // The offset must be checked against the size before the signature is read.
  EXPECT_EQ(error_of(check_pe_library(pe(1'048'576, 0x8664, 2'000'000))), "not a Windows DLL (no PE signature)");
  EXPECT_EQ(error_of(check_pe_library(std::string(1'048'576, 'x'))), "not a Windows DLL (no MZ header)");
  const std::string page = "downloaded file is an HTML/text page, not a native library";
  // The byte order mark, the white space and the letter case don't hide the page. The padding
  // takes it over the minimum size, so the verdict can't come from the length.
  EXPECT_EQ(error_of(check_pe_library("\xEF\xBB\xBF \n<!DOCTYPE HTML>" + std::string(2'000'000, ' '))), page);
  EXPECT_EQ(error_of(check_pe_library("Error page <HTML>" + std::string(2'000'000, ' '))), page);
  // This text is far below the minimum size yet is reported as a page, so the text check comes
  // before the size check.
  EXPECT_EQ(error_of(check_pe_library("{\"error\":1}")), page);
}

TEST(LibraryChecks, ThisSystemsFormat) {
  EXPECT_EQ(error_of(check_native_library(kvtest::read_bytes(kvtest::double_path()))), "ok");
  EXPECT_EQ(error_of(check_native_library(elf(1'048'576, 0x3E))), "ok");
  // 0xB7 is 64-bit ARM, a well-formed library that this system can't run.
  EXPECT_EQ(error_of(check_native_library(elf(1'048'576, 0xB7))),
            "Linux shared library is for the wrong CPU (machine 0x00B7)");
  EXPECT_EQ(error_of(check_native_library(pe(1'048'576, 0x8664))), "not a Linux shared library (no ELF header)");
  EXPECT_EQ(error_of(check_native_library(elf(4096, 0x3E))),
            "native library too small (4096 bytes), probably truncated");
}

class SignedFiles : public testing::Test {
 protected:
  kvtest::ScratchDir dir;
  std::filesystem::path lib = dir.path() / "libcorravine.so";
  const Endpoints& remote = built_in_endpoints();
  std::string error_for(const std::filesystem::path& p) {
    auto r = validate_native_file(p, remote);
    return r.ok() ? "ok" : r.error();
  }
};

TEST_F(SignedFiles, OnlyASignatureOfTheBuiltInKeyOverTheSameBytesPasses) {
  kvtest::install_signed_double(lib);
  EXPECT_EQ(error_for(lib), "ok");
  // Success hands back the bytes that were verified, so a caller need not read the file a second
  // time.
  EXPECT_EQ(*validate_native_file(lib, remote), kvtest::read_bytes(kvtest::double_path()));

  auto bytes = kvtest::read_bytes(lib);
  // One flipped bit leaves size and header intact, so only the signature can notice it.
  bytes[bytes.size() / 2] ^= 0x01;
  kvtest::write_bytes(lib, bytes);
  EXPECT_EQ(error_for(lib), "native library signature invalid");

  // The pair is installed afresh before each variation, so that a single thing is wrong at a time.
  kvtest::install_signed_double(lib);
  kvtest::minisign_sign(lib, kvtest::make_foreign_key(dir.path() / "foreign"));
  EXPECT_EQ(error_for(lib), "native library signed with another key");

  kvtest::install_signed_double(lib);
  // The key and the bytes are right, but the signature names other.so. Without this check a
  // genuine signature could vouch for a file under the wrong name.
  kvtest::minisign_sign(lib, KV_SIGNING_KEY, "file:other.so");
  EXPECT_EQ(error_for(lib), "native library signature is for another file");

  std::filesystem::remove(signature_path(lib));
  EXPECT_EQ(error_for(lib), "native library signature missing");
  // A missing library gives the system's own error and not the one for a missing signature.
  EXPECT_EQ(error_for(dir.path() / "absent.so"), "No such file or directory");
}

TEST_F(SignedFiles, TheGoodCopyIsWrittenOnlyWhenItDiffersAndRestoredOnlyWhenValid) {
  kvtest::install_signed_double(lib);
  ASSERT_TRUE(save_good_copy(lib).ok());
  const auto good = good_copy_path(lib);
  EXPECT_EQ(kvtest::read_bytes(good), kvtest::read_bytes(lib));
  EXPECT_EQ(kvtest::read_bytes(signature_path(good)), kvtest::read_bytes(signature_path(lib)));
  // An unchanged modification time shows that the second save wrote nothing.
  auto before = std::filesystem::last_write_time(good);
  ASSERT_TRUE(save_good_copy(lib).ok());
  EXPECT_EQ(std::filesystem::last_write_time(good), before);

  kvtest::write_bytes(lib, "truncated");
  EXPECT_TRUE(restore_good_copy(lib, remote));
  EXPECT_EQ(error_for(lib), "ok");

  // The backup is held to the same signature check as the library, so one changed byte makes it
  // useless for restoring.
  auto tampered = kvtest::read_bytes(good);
  tampered[100] ^= 0x20;
  kvtest::write_bytes(good, tampered);
  EXPECT_FALSE(restore_good_copy(lib, remote));
  EXPECT_FALSE(std::filesystem::exists(good));  // an invalid backup is deleted
  // With the backup gone there is nothing to restore, which is a plain false.
  EXPECT_FALSE(restore_good_copy(lib, remote));
}

TEST(DownloadLog, CountsTheLastDayAndRefusesAFourthDownload) {
  kvtest::ScratchDir dir;
  const std::uint64_t now = 1'700'000'000;
  auto log = dir.path() / "download-log.json";
  // Takes ages in seconds, writes them as absolute times and tries a download. No server is
  // running, so the refusal has to come from the log alone.
  auto refused_with = [&](std::vector<std::uint64_t> ages) {
    nlohmann::json j{{"downloads", nlohmann::json::array()}};
    for (auto age : ages) j["downloads"].push_back(now - age);
    kvtest::write_bytes(log, j.dump());
    auto r = download_native_library(
        native_library_name(), dir.path() / "libcorravine.so", built_in_endpoints(), [] { return false; },
        [&] { return now; });
    return r.ok() ? std::string("ok") : r.error();
  };
  // The oldest entry is 83,400 s old and leaves the window of 86,400 s in 3,000 s, shown as 1 h.
  // In the next case 77,400 s remain, or 21.5 h, shown as 22 h.
  EXPECT_EQ(refused_with({23 * 3600 + 600, 5 * 3600, 3600}),
            "native library downloaded 3 times in 24 h; next try in about 1 h");
  EXPECT_EQ(refused_with({9000, 600, 60}), "native library downloaded 3 times in 24 h; next try in about 22 h");
  // An entry that is not a number must not raise an error; the other entry is far too old to
  // count.
  kvtest::write_bytes(log, R"({"downloads":[1,"x"]})");
  EXPECT_TRUE(read_download_log(log, now).empty());
  // The first time is now minus 86,400 s and no longer counts; the second is one second younger
  // and does.
  kvtest::write_bytes(log, R"({"downloads":[1699913600,1699913601]})");  // exactly 24 h old, and less
  EXPECT_EQ(read_download_log(log, now), std::vector<std::uint64_t>{1699913601});
}

TEST(LibraryDownload, AnHtmlPageOnTheFirstMirrorThenTheSignedLibraryCountsOnce) {
  kvtest::ScratchDir dir;
  const auto lib = dir.path() / "src" / "libcorravine.so";
  kvtest::install_signed_double(lib);
  const std::string body = kvtest::read_bytes(lib), signature = kvtest::read_bytes(signature_path(lib));
  // Both servers use the same port on different loopback addresses, so each can play one mirror.
  kvtest::TlsServer primary, third;
  primary.server().Get("/native_libs_v2/linux_amd64/libcorravine.so",
                       [](const httplib::Request&, httplib::Response& res) {
                         // The reply is a success as far as HTTP goes, so the content check is
                         // what sends the download on to the next mirror.
                         res.set_content("<html><body>Maintenance</body></html>", "text/html");
                       });
  third.server().Get(
      "/native_libs_v2/linux_amd64/libcorravine.so",
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
  third.server().Get(
      "/native_libs_v2/linux_amd64/libcorravine.so.minisig",
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(signature, "text/plain"); });
  ASSERT_TRUE(primary.start(kContentPort, "127.0.0.1"));
  ASSERT_TRUE(third.start(kContentPort, "127.0.0.2"));
  const auto dest = dir.path() / "lib" / "libcorravine.so";
  std::filesystem::create_directories(dest.parent_path());
  auto r = download_native_library(
      native_library_name(), dest, kvtest::loopback_mirror_endpoints(), [] { return false; },
      [] { return std::uint64_t{1'700'000'000}; });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(kvtest::read_bytes(dest), body);
  // Two mirrors were tried but one entry is logged, so a failing mirror does not use up the daily
  // limit.
  EXPECT_EQ(kvtest::read_bytes(dest.parent_path() / "download-log.json"), R"({"downloads":[1700000000]})");
  EXPECT_TRUE(validate_native_file(dest, built_in_endpoints()).ok());
}

TEST(LibraryDownload, ASignatureThatDoesNotMatchKeepsTheDestinationUntouched) {
  kvtest::ScratchDir dir;
  const auto lib = dir.path() / "src" / "libcorravine.so";
  kvtest::install_signed_double(lib);
  std::string body = kvtest::read_bytes(lib);
  const std::string signature = kvtest::read_bytes(signature_path(lib));
  // The byte changes after the signature was read. Size and header stay valid, so the format
  // checks pass and the signature decides.
  body[5000] ^= 1;
  kvtest::TlsServer server;
  server.server().Get(
      "/native_libs_v2/linux_amd64/libcorravine.so",
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
  server.server().Get(
      "/native_libs_v2/linux_amd64/libcorravine.so.minisig",
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(signature, "text/plain"); });
  ASSERT_TRUE(server.start(kContentPort));
  const auto dest = dir.path() / "lib" / "libcorravine.so";
  auto r = download_native_library(
      native_library_name(), dest, built_in_endpoints(), [] { return false; },
      [] { return std::uint64_t{1'700'000'000}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "native library signature invalid");
  // The refused bytes never appear under the final name, where a later start would find them.
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(Versions, CompareByNumericParts) {
  // Parts are compared as numbers: 10 is more than 9, though as text it would sort first.
  EXPECT_EQ(compare_versions("v2.10", "2.9.9"), 1);
  // A missing part counts as 0.
  EXPECT_EQ(compare_versions("2.3", "2.3.0"), 0);
  EXPECT_EQ(compare_versions(" 2.3.4 ", "2.3.4"), 0);
  EXPECT_EQ(compare_versions("1.2.x", "1.2.0"), 0);
  // The part 4-beta is not a number and counts as 0, so this compares 2.3.0 with itself.
  EXPECT_EQ(compare_versions("2.3.4-beta", "2.3.0"), 0);
  EXPECT_EQ(compare_versions("2.3.3", "2.3.4"), -1);
  // The first parts, 3 and 2, settle the result, and the part too long for an integer must not
  // cause an error.
  EXPECT_EQ(compare_versions("+3", "2.99999999999999999999999"), 1);
}

}  // namespace
