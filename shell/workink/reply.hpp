// One confirmation attempt's outcome: the service's reply (or the transport's masked error) and
// its class, with the small text helpers the log lines and events use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvik::workink {

inline constexpr std::size_t kMaxReplyBytes = 65'536;
inline constexpr std::size_t kShortTextChars = 160;
inline constexpr std::size_t kMaxClickIdBytes = 200;
inline constexpr std::size_t kMaxReplyKeys = 20;

// What came back: a status with its body (at most 64 KiB, empty when not UTF-8), or no reply
// with the transport's error text, the request key already masked.
struct Reply {
  std::optional<std::uint16_t> status;
  std::string body;  // the masked error text when there is no status
};

struct ReplyClass {
  enum class Kind { Done, NotFound, Revoked, Rejected, Retry };
  Kind kind = Kind::Retry;
  std::optional<std::string> click_id;  // Done only
  std::optional<std::uint16_t> status;  // Rejected and Retry
  std::string text;                     // Retry: short_text of the body
};

// "done", "not_found", "revoked", "rejected", "retry".
const char* class_name(ReplyClass::Kind kind);

ReplyClass classify_reply(const Reply& reply);
// The click id of a JSON object: the first of "clickid", "clickId", "click_id", "clickID",
// "click", "id" that holds a number (its decimal text) or a non-blank string of at most 200 bytes.
std::optional<std::string> find_click_id(const nlohmann::json& value);
// Control characters dropped, then at most the first 160 characters.
std::string short_text(std::string_view text);
// The top-level keys of a JSON object text in byte order, at most 20; [] for anything else.
std::vector<std::string> reply_keys(std::string_view text);
// ["a", "b"]: each key a JSON string, separated by a comma and a blank.
std::string keys_text(const std::vector<std::string>& keys);
// Every occurrence of secret replaced by "***" (an empty secret changes nothing).
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace tolvik::workink
