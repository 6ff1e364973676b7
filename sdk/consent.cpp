/*
 * Sends the text a user agreed to for one device to the consent endpoint, and builds the small
 * value that marks a consent as on record. record_consent serialises the body once, then posts the
 * same bytes to each mirror in turn until one gives a reply below 400. The recorded value holds a
 * hash of the key, and json_equal_strict compares JSON by kind as well as content. Nothing is kept
 * between calls.
 */
#include "sdk/consent.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "sdk/mirror_urls.hpp"
#include "sdk/remote_http.hpp"

namespace sdk {

namespace {
constexpr auto kConsentTimeout = std::chrono::seconds(20);
// Unsigned on purpose to keep: the JSON parser also reads a plain 2 as unsigned, so a value
// written out and read back still has the same number kind for json_equal_strict.
constexpr std::uint64_t kConsentVersion = 2;
}  // namespace

std::string consent_body(const std::string& text, const std::string& device_id,
                         const std::optional<nlohmann::ordered_json>& metadata) {
  nlohmann::ordered_json body;
  body["action"] = "grant";
  body["consent_text"] = text;
  body["device_id"] = device_id;
  if (metadata) body["metadata"] = *metadata;
  // With the replace handler, invalid UTF-8 in the text becomes U+FFFD; the default handler would
  // throw here.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15 for values from 0x80 up. The bytes 0xC3 0xA9 become
  // "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

plat::Result<nlohmann::json> record_consent(const SdkClient& client, const std::string& device_id,
                                            const std::string& text,
                                            const std::optional<nlohmann::ordered_json>& metadata,
                                            const std::function<bool()>& switch_on) {
  if (plat::is_blank(device_id)) return plat::fail(std::string("device_id cannot be empty"));
  const std::string body = consent_body(text, device_id, metadata);
  std::optional<std::string> last_error;
  for (const auto& url : mirror_urls(client.remote.consent_url(), client.remote, switch_on)) {
    plat::HttpRequest request;
    request.method = "POST";
    request.url = url + "?apikey=" + percent_encode(client.config.api_key);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto result = remote_request(request, kConsentTimeout);
    if (!result.ok() || result->status >= 400) {
      // Takes the bare url, not request.url, which carries the API key.
      last_error = http_error_text(url, result);
      continue;
    }
    nlohmann::json reply;
    try {
      reply = nlohmann::json::parse(result->body);
    } catch (const nlohmann::json::exception&) {
      reply = nlohmann::json{{"raw", result->body}};
    }
    if (reply.is_object()) {
      auto success = reply.find("success");
      // Only a literal false is a refusal; a missing or non-boolean success is accepted.
      if (success != reply.end() && success->is_boolean() && !success->get<bool>())
        return plat::fail(
            fmt::format("consent rejected: {}", reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    return reply;
  }
  return plat::fail(last_error.value_or("Consent API request failed"));
}

std::string key_fingerprint(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    // XOR before multiply is what makes this FNV-1a. Swapping the two would change every
    // fingerprint, and values recorded earlier would no longer match.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Zero padding keeps the length at eight: a hash of 0x00000abc12345678 gives "00000abc".
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hash >> 32));
}

nlohmann::ordered_json consent_recorded_value(const std::string& device_id, std::string_view key) {
  nlohmann::ordered_json value;
  value["deviceId"] = device_id;
  value["key"] = key_fingerprint(key);
  value["version"] = kConsentVersion;
  return value;
}

bool json_equal_strict(const nlohmann::json& a, const nlohmann::json& b) {
  // The library's own == converts between number kinds, so the types are compared first.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_strict(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal_strict(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace sdk
