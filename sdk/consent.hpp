// Recording the user's consent with the maker's consent API for one sharing device, and the
// value that marks a consent as on record (the key's fingerprint, never the key).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "sdk/sdk_client.hpp"

namespace sdk {

// The compact body: action, consent_text, device_id and (when given) metadata, in that order.
std::string consent_body(const std::string& text, const std::string& device_id,
                         const std::optional<nlohmann::ordered_json>& metadata);

// RFC 3986 unreserved characters stay, every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// POST <consent URL>?apikey=... over the mirror list, 20 s per server. A reply below 400 whose
// object says success false stops at once with "consent rejected: <reply>"; a non-JSON reply
// counts as {"raw": text}. Errors never show the query.
plat::Result<nlohmann::json> record_consent(const SdkClient& client, const std::string& device_id,
                                            const std::string& text,
                                            const std::optional<nlohmann::ordered_json>& metadata,
                                            const std::function<bool()>& switch_on);

// Upper 32 bits of the FNV-1a 64 hash of the key's bytes as 8 lower-case hex digits.
std::string key_fingerprint(std::string_view key);
// {"deviceId": id, "key": fingerprint, "version": 2}
nlohmann::ordered_json consent_recorded_value(const std::string& device_id, std::string_view key);

// JSON equality that tells number kinds apart (2 and 2.0 differ); object key order is ignored.
bool json_equal_strict(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace sdk
