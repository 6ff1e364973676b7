/*
 * Signs a small file and checks that verify_minisign accepts the genuine signature and answers
 * each altered input with a particular error kind and text. The fixture writes the file and holds
 * two keys, the second standing for a wrong signer. To alter a signature, a test unpacks its outer
 * base64, changes one part and wraps it again. Further tests read the key id out of keys and
 * signatures and compare the version named in a trusted comment with the feed's version.
 */
#include "framework/update/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cinttypes>
#include <cstdio>

#include "platform/base64.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/minisign_signer.hpp"

namespace kvtest {
namespace {

using fw::update::UpdateError;
using fw::update::UpdateErrorKind;

std::string base64(const std::string& bytes) { return plat::base64_encode(bytes); }

// Base64 never decodes to more bytes than it has characters, so a buffer of the text's size is
// enough; it is then cut to the length libsodium reports. The result code is not looked at, so
// pass valid base64.
std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

class MinisignTest : public testing::Test {
 protected:
  void SetUp() override {
    write_text(file_, "installer bytes\n");
    // The key is the base64 of a two-line text. A 39-character comment prefix, 16 hex digits and a
    // newline make 56 bytes, the base64 of a 42-byte key and a newline make 57, and 113 bytes
    // encode to 152 characters.
    ASSERT_EQ(key_.public_base64().size(), 152u);
  }
  std::optional<UpdateErrorKind> kind_of(const std::variant<std::string, UpdateError>& result) {
    if (auto* e = std::get_if<UpdateError>(&result)) return e->kind;
    return std::nullopt;
  }

  // Must stay ahead of the members built from its path: members are initialised in declaration
  // order and destroyed in reverse.
  ScratchDir dir_;
  std::filesystem::path file_ = dir_ / "inst";
  MinisignKey key_{dir_ / "keys", "k1"};
  MinisignKey other_{dir_ / "keys", "k2"};
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerifyAndGiveTheTrustedComment) {
  // The legacy form signs the file itself, the other form a hash of it. The verifier is not told
  // which one it gets and has to read it from the signature.
  for (bool legacy : {false, true}) {
    auto sig = key_.sign(file_, "timestamp:1700000000\tfile:inst\tversion:0.3.6", legacy);
    auto result = fw::update::verify_minisign(key_.public_base64(), sig, read_text(file_));
    // The streamed text is evaluated only on failure, so std::get<UpdateError> is not reached
    // while the variant holds the comment.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<UpdateError>(result).text;
    EXPECT_EQ(std::get<std::string>(result), "timestamp:1700000000\tfile:inst\tversion:0.3.6");
  }
}

TEST_F(MinisignTest, TamperingAnotherKeyAndBadFormsAreRefused) {
  auto sig = key_.sign(file_, "version:0.3.6");
  std::string bytes = read_text(file_);
  std::string flipped = bytes;
  // Turns the 't' of "inst" (0x74) into 'u' (0x75); the length stays the same.
  flipped[3] ^= 0x01;
  std::string sig_file = unbase64(sig);
  std::string comment_changed = sig_file;
  // The signature over the file still holds after this, so the refusal has to come from the second
  // signature, which covers the trusted comment.
  comment_changed.replace(comment_changed.find("version:0.3.6"), 13, "version:0.3.7");
  std::string alg_changed = sig_file;
  auto line2 = alg_changed.find('\n') + 1;
  // The second line is base64 inside the base64. Its decoded bytes start with two algorithm
  // letters, so changing byte 1 leaves the key id and the signature bytes as they were.
  auto inner = unbase64(alg_changed.substr(line2, alg_changed.find('\n', line2) - line2));
  inner[1] = 'X';
  alg_changed.replace(line2, alg_changed.find('\n', line2) - line2, base64(inner));

  struct Case {
    const char* name;
    std::string key, sig, bytes;
    UpdateErrorKind kind;
    const char* text;
  } cases[] = {
      {"flipped file byte", key_.public_base64(), sig, flipped, UpdateErrorKind::Minisign,
       "minisign: signature verification failed"},
      {"changed trusted comment", key_.public_base64(), base64(comment_changed), bytes, UpdateErrorKind::Minisign,
       "minisign: trusted comment verification failed"},
      {"another key", other_.public_base64(), sig, bytes, UpdateErrorKind::Minisign,
       "minisign: the signature was made with another key"},
      {"unknown algorithm", key_.public_base64(), base64(alg_changed), bytes, UpdateErrorKind::Minisign,
       "minisign: unsupported signature algorithm"},
      {"signature not base64", key_.public_base64(), "%%%", bytes, UpdateErrorKind::Base64,
       "invalid base64 in the signature"},
      {"signature not UTF-8", key_.public_base64(), base64("\xff\xfe"), bytes, UpdateErrorKind::Utf8,
       "the signature is not UTF-8 text"},
      {"two-line signature", key_.public_base64(), base64(sig_file.substr(0, sig_file.find("trusted comment"))), bytes,
       UpdateErrorKind::Minisign, "minisign: malformed signature"},
      {"key without a comment line",
       base64(unbase64(key_.public_base64()).substr(unbase64(key_.public_base64()).find('\n') + 1)), sig, bytes,
       UpdateErrorKind::Minisign, "minisign: malformed public key"},
  };
  for (const auto& c : cases) {
    auto result = fw::update::verify_minisign(c.key, c.sig, c.bytes);
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result)) << c.name;
    EXPECT_EQ(std::get<UpdateError>(result).kind, c.kind) << c.name;
    EXPECT_EQ(std::get<UpdateError>(result).text, c.text) << c.name;
    // Broken base64 and broken UTF-8 count as signature errors too, not just the Minisign kind.
    EXPECT_TRUE(std::get<UpdateError>(result).is_signature_error()) << c.name;
  }
}

TEST_F(MinisignTest, KeyIdIsReadFromKeysAndSignaturesAlike) {
  auto sig = key_.sign(file_, "version:0.3.6");
  auto key_id = fw::update::minisign_key_id(key_.public_base64());
  ASSERT_TRUE(key_id);
  EXPECT_EQ(fw::update::minisign_key_id(sig), key_id);
  EXPECT_NE(fw::update::minisign_key_id(other_.public_base64()), key_id);
  // The .pub file's comment names the id as a little-endian number.
  std::string file = unbase64(key_.public_base64());
  std::string comment = file.substr(0, file.find('\n') + 1);
  std::uint64_t number = 0;
  // Byte 7 goes in first and ends up highest: id bytes 01 02 followed by six zeros give 0x201.
  for (int i = 7; i >= 0; --i) number = number << 8 | (*key_id)[i];
  // The tool writes the number without leading zeros.
  char hex[17];
  // A 64-bit number has at most 16 hex digits, which fit the buffer together with the closing
  // zero.
  std::snprintf(hex, sizeof hex, "%" PRIX64, number);
  EXPECT_EQ(comment, std::string("untrusted comment: minisign public key ") + hex + "\n");
  for (std::string bad :
       {std::string(""), std::string("not base64!"), base64("one line only"), base64("comment\n" + base64("short"))}) {
    EXPECT_FALSE(fw::update::minisign_key_id(bad)) << bad;
  }
  // Ten decoded bytes are enough, two for the algorithm and eight for the id. The algorithm
  // letters are not judged here ("01" passes), and CRLF line ends are accepted.
  EXPECT_TRUE(fw::update::minisign_key_id(base64("comment\r\n" + base64("0123456789") + "\r\n")));
}

// The required flag matters just for a comment without a version; a differing version is refused
// either way. The field must begin with "version:", so "my version:0.3.6" counts as missing, and
// it is compared whole, so "0.3.6x" does not match.
TEST(SignedVersion, TheTrustedCommentMustNameTheFeedVersion) {
  struct Case {
    const char* comment;
    bool required;
    std::optional<UpdateErrorKind> kind;
  } cases[] = {
      {"timestamp:1\tfile:inst\tversion:0.3.6", true, std::nullopt},
      {"version:0.3.6", true, std::nullopt},
      {"timestamp:1\tversion:0.3.7", true, UpdateErrorKind::VersionMismatch},
      {"timestamp:1\tversion:0.3.7", false, UpdateErrorKind::VersionMismatch},
      {"timestamp:1\tversion:0.3.6x", true, UpdateErrorKind::VersionMismatch},
      {"timestamp:1\tfile:inst", true, UpdateErrorKind::VersionMissing},
      {"timestamp:1\tfile:inst", false, std::nullopt},
      {"my version:0.3.6", true, UpdateErrorKind::VersionMissing},
  };
  for (const auto& c : cases) {
    auto error = fw::update::check_signed_version(c.comment, "0.3.6", c.required);
    EXPECT_EQ(error ? std::optional(error->kind) : std::nullopt, c.kind) << c.comment;
    if (error) {
      EXPECT_TRUE(error->is_signature_error());
    }
  }
}

}  // namespace
}  // namespace kvtest
