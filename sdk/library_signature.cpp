#include "sdk/library_signature.hpp"

#include <sodium.h>

#include <optional>
#include <variant>
#include <vector>

#include "framework/update/minisign.hpp"
#include "platform/base64.hpp"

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

// The signature itself is checked by the one minisign verifier (the update helper's); what is ours
// here is which key forms the setting may take, the texts the sharing log shows, and the file rule.
plat::Status<> verify_minisign(std::string_view bytes, std::string_view signature_text, std::string_view public_key,
                               std::string_view file_name) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return plat::fail(std::string("signature check unavailable"));
  auto key = decode_public_key(public_key);
  if (!key) return plat::fail(std::string("no valid signing key built in"));
  const std::string key_file = "untrusted comment: signing key\n" + plat::base64_encode(*key) + "\n";
  auto verified =
      fw::update::verify_minisign(plat::base64_encode(key_file), plat::base64_encode(signature_text), bytes);
  if (auto* e = std::get_if<fw::update::UpdateError>(&verified)) {
    if (e->text.find("another key") != std::string::npos)
      return plat::fail(std::string("native library signed with another key"));
    if (e->text.find("malformed") != std::string::npos || e->text.find("unsupported") != std::string::npos ||
        e->text.find("UTF-8") != std::string::npos || e->text.find("base64") != std::string::npos)
      return plat::fail(std::string("native library signature malformed"));
    return plat::fail(std::string("native library signature invalid"));
  }
  if (!names_file(std::get<std::string>(verified), file_name))
    return plat::fail(std::string("native library signature is for another file"));
  return plat::kOk;
}

}  // namespace sdk
