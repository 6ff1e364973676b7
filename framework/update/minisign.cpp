/*
 * Decodes and checks minisign files held in memory. Both files go through the same steps: outer
 * base64, a UTF-8 check, a split into lines, then a second base64 decode of the lines that carry
 * binary data. verify_minisign gives back the trusted comment only after its own signature has
 * passed, and check_signed_version is meant to read that returned text. Failures come back as
 * values; the error kind tells a broken outer file (Base64, Utf8) from a broken or refused
 * signature (Minisign).
 */
#include "framework/update/minisign.hpp"

#include <glib.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace fw::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Both binary lines start with a 2-byte algorithm tag and an 8-byte key id. With libsodium's
// 32-byte keys and 64-byte signatures that makes 42 and 74 bytes.
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSigBytes = 2 + 8 + crypto_sign_BYTES;

UpdateError error(UpdateErrorKind kind, std::string text) { return UpdateError{kind, std::move(text), {}}; }

// Strict decode of the whole text: no characters are skipped, so even a trailing newline makes it
// fail.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Repeated calls are harmless: sodium_init returns 1 when the library is already set up, and
  // only a negative result is a failure.
  if (sodium_init() < 0) return std::nullopt;
  // Rounded up so the output always fits: 56 characters give room for 45 bytes, of which a key
  // line fills 42.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the comparison with the text's end is what refuses trailing data.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The file's lines, "\r" before a line end dropped; a final line end makes no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The outer base64 and the UTF-8 check shared by both files.
std::variant<std::string, UpdateError> decode_file(std::string_view base64_file, const char* what) {
  auto bytes = base64_decode(base64_file);
  if (!bytes) return error(UpdateErrorKind::Base64, std::string("invalid base64 in the ") + what);
  std::string text(bytes->begin(), bytes->end());
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    return error(UpdateErrorKind::Utf8, std::string("the ") + what + " is not UTF-8 text");
  }
  return text;
}

}  // namespace

std::optional<MinisignKeyId> minisign_key_id(std::string_view base64_file) {
  auto outer = base64_decode(base64_file);
  if (!outer) return std::nullopt;
  std::string text(outer->begin(), outer->end());
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  auto lines = split_lines(text);
  if (lines.size() < 2) return std::nullopt;
  auto inner = base64_decode(lines[1]);
  // Ten bytes are the tag and the id, the least the copy below reads. The tag's value and the
  // exact length are checked in verify_minisign.
  if (!inner || inner->size() < 10) return std::nullopt;
  MinisignKeyId id{};
  std::memcpy(id.data(), inner->data() + 2, id.size());
  return id;
}

std::variant<std::string, UpdateError> verify_minisign(std::string_view pubkey_base64,
                                                       std::string_view signature_base64, std::string_view bytes) {
  auto key_file = decode_file(pubkey_base64, "public key");
  if (auto* e = std::get_if<UpdateError>(&key_file)) return *e;
  auto sig_file = decode_file(signature_base64, "signature");
  if (auto* e = std::get_if<UpdateError>(&sig_file)) return *e;

  auto key_lines = split_lines(std::get<std::string>(key_file));
  std::optional<std::vector<unsigned char>> key;
  if (key_lines.size() >= 2) key = base64_decode(key_lines[1]);
  // The key's tag is "Ed" for both signature forms; only the signature's tag tells prehashed from
  // legacy.
  if (!key || key->size() != kKeyBytes || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return error(UpdateErrorKind::Minisign, "minisign: malformed public key");
  }

  auto sig_lines = split_lines(std::get<std::string>(sig_file));
  // Four lines are needed: untrusted comment, signature, trusted comment, global signature. The
  // prefix test on the third line also makes the later substr valid.
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with(kUntrustedPrefix) ||
      !sig_lines[2].starts_with(kTrustedPrefix)) {
    return error(UpdateErrorKind::Minisign, "minisign: malformed signature");
  }
  auto sig = base64_decode(sig_lines[1]);
  auto global_sig = base64_decode(sig_lines[3]);
  // The global signature is the bare 64 bytes, without tag or key id.
  if (!sig || sig->size() != kSigBytes || !global_sig || global_sig->size() != crypto_sign_BYTES) {
    return error(UpdateErrorKind::Minisign, "minisign: malformed signature");
  }
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return error(UpdateErrorKind::Minisign, "minisign: unsupported signature algorithm");
  // Comparing the ids first gives a wrong key its own message instead of a plain verification
  // failure.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) {
    return error(UpdateErrorKind::Minisign, "minisign: the signature was made with another key");
  }

  const unsigned char* pk = key->data() + 10;
  const unsigned char* signature = sig->data() + 10;
  int verified;
  if (prehashed) {
    // The maximum size is 64 bytes, which makes this the BLAKE2b-512 digest that the prehashed
    // form signs. A shorter digest would fail every such signature.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
  } else {
    verified =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pk);
  }
  if (verified != 0) return error(UpdateErrorKind::Minisign, "minisign: signature verification failed");

  std::string_view trusted = sig_lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. This ties the comment to this one signature, so it cannot be moved to another.
  std::vector<unsigned char> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global_sig->data(), signed_comment.data(), signed_comment.size(), pk) != 0) {
    return error(UpdateErrorKind::Minisign, "minisign: trusted comment verification failed");
  }
  // Copied, because the view points into sig_file, which ends with this call.
  return std::string(trusted);
}

// Walks the tab-separated fields and stops at the first "version:" one.
// "timestamp:1\tversion:1.2.3" skips the first field and names "1.2.3". The comparison is on the
// exact text, so "v1.2.3" would not match it.
std::optional<UpdateError> check_signed_version(std::string_view trusted_comment, std::string_view version,
                                                bool required) {
  std::optional<std::string_view> named;
  while (true) {
    auto tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with("version:")) {
      named = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  if (named && *named != version) {
    return UpdateError{UpdateErrorKind::VersionMismatch,
                       "the signature is for version " + std::string(*named) + ", not " + std::string(version),
                       {}};
  }
  if (!named && required) {
    return UpdateError{
        UpdateErrorKind::VersionMissing, "the signature does not name the version it was signed for", {}};
  }
  return std::nullopt;
}

}  // namespace fw::update
