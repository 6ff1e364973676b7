#include "sdk/library_signature.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

namespace sdk {

namespace {

constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// "Ed" + key id + 32-byte key.
std::optional<std::string> decode_public_key(std::string_view setting) {
  auto raw = base64_decode(setting);
  if (raw && raw->size() == 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES && raw->compare(0, 2, "Ed") == 0) return raw;
  if (!raw) return std::nullopt;
  for (auto line : lines_of(*raw)) {
    if (line.rfind("untrusted comment:", 0) == 0 || line.empty()) continue;
    auto key = base64_decode(line);
    if (key && key->size() == 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES && key->compare(0, 2, "Ed") == 0) return key;
    return std::nullopt;
  }
  return std::nullopt;
}

bool names_file(std::string_view trusted_comment, std::string_view file_name) {
  const std::string token = "file:" + std::string(file_name);
  std::size_t pos = 0;
  while ((pos = trusted_comment.find(token, pos)) != std::string_view::npos) {
    const bool starts = pos == 0 || trusted_comment[pos - 1] == ' ' || trusted_comment[pos - 1] == '\t';
    const std::size_t end = pos + token.size();
    const bool ends = end == trusted_comment.size() || trusted_comment[end] == ' ' || trusted_comment[end] == '\t';
    if (starts && ends) return true;
    pos = end;
  }
  return false;
}

}  // namespace

plat::Status<> verify_minisign(std::string_view bytes, std::string_view signature_text, std::string_view public_key,
                               std::string_view file_name) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return plat::fail(std::string("signature check unavailable"));
  auto key = decode_public_key(public_key);
  if (!key) return plat::fail(std::string("no valid signing key built in"));
  auto lines = lines_of(signature_text);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0)
    return plat::fail(std::string("native library signature malformed"));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return plat::fail(std::string("native library signature malformed"));
  const std::string algorithm = sig->substr(0, 2);
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0)
    return plat::fail(std::string("native library signed with another key"));
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);
  bool good = false;
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    good = crypto_sign_verify_detached(signature, digest, sizeof digest, pk) == 0;
  } else if (algorithm == "Ed") {
    good = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       pk) == 0;
  }
  if (!good) return plat::fail(std::string("native library signature invalid"));
  const std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  std::string signed_comment = sig->substr(2 + kKeyIdBytes) + std::string(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0)
    return plat::fail(std::string("native library signature invalid"));
  if (!names_file(trusted, file_name)) return plat::fail(std::string("native library signature is for another file"));
  return plat::kOk;
}

}  // namespace sdk
