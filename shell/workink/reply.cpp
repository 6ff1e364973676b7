/*
 * Sorts a server's reply into an outcome and prepares pieces of it for display. classify_reply
 * decides by status code and looks into the body only for 200, where a click id or a true "done"
 * means success. Whatever is unclear becomes Retry with a shortened copy of the body. The
 * remaining helpers list a body's keys and mask a secret in text, and none of them keeps state.
 */
#include "shell/workink/reply.hpp"

#include <glib.h>

#include <algorithm>

#include "platform/strict_json.hpp"

namespace tolvik::workink {

using nlohmann::json;

namespace {

std::optional<json> parse_body(std::string_view text) {
  auto value = plat::parse_json_strict(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// An empty string counts as blank, since the loop never runs.
bool blank(const std::string& s) {
  // JSON strings are valid UTF-8 and may hold NUL characters, so the walk goes by length.
  for (const char* p = s.data(); p < s.data() + s.size(); p = g_utf8_next_char(p)) {
    if (!g_unichar_isspace(g_utf8_get_char(p))) return false;
  }
  return true;
}

// Keeps the status, which may be absent, and a shortened body, so the caller can tell why the
// attempt was inconclusive.
ReplyClass retry(std::string_view body, std::optional<std::uint16_t> status) {
  ReplyClass c;
  c.kind = ReplyClass::Kind::Retry;
  c.status = status;
  c.text = short_text(body);
  return c;
}

ReplyClass classify_200(const std::string& body) {
  auto value = parse_body(body);
  if (!value) return retry(body, 200);
  // Compares with a JSON boolean, so 1 or "true" does not count as done.
  bool done_true = value->is_object() && value->contains("done") && (*value)["done"] == json(true);
  // An error reply may carry an id of its own: an explicit "done": false never confirms.
  bool done_false = value->is_object() && value->contains("done") && (*value)["done"] == json(false);
  // The top level wins over the nested objects: `{"id":7}` gives "7" at once, while
  // `{"data":{"id":7}}` gives it through the loop below. A body that is not an object yields none.
  std::optional<std::string> click = find_click_id(*value);
  if (!click && value->is_object()) {
    for (const char* key : {"data", "click", "result"}) {
      auto it = value->find(key);
      if (it != value->end() && it->is_object()) click = find_click_id(*it);
      if (click) break;
    }
  }
  // `{"done":true}` is Done without an id, and `{"done":false,"id":7}` is Retry despite its id.
  if ((click && !done_false) || done_true) {
    ReplyClass c;
    c.kind = ReplyClass::Kind::Done;
    c.click_id = click;
    return c;
  }
  return retry(body, 200);
}

}  // namespace

const char* class_name(ReplyClass::Kind kind) {
  switch (kind) {
    case ReplyClass::Kind::Done: return "done";
    case ReplyClass::Kind::NotFound: return "not_found";
    case ReplyClass::Kind::Revoked: return "revoked";
    case ReplyClass::Kind::Rejected: return "rejected";
    case ReplyClass::Kind::Retry: return "retry";
  }
  // Reached only by a value outside the enumerators, which is named like the outcome that settles
  // nothing.
  return "retry";
}

ReplyClass classify_reply(const Reply& reply) {
  // No status means there is no code to judge by, so the reply is left for another try.
  if (!reply.status) return retry(reply.body, std::nullopt);
  std::uint16_t status = *reply.status;
  if (status == 200) return classify_200(reply.body);
  ReplyClass c;
  if (status == 404) {
    c.kind = ReplyClass::Kind::NotFound;
  } else if (status == 409) {
    c.kind = ReplyClass::Kind::Revoked;
  } else if (status >= 400 && status <= 499 && status != 408 && status != 429) {
    // Of the 4xx codes, 408 and 429 are excluded as temporary and go to Retry, as do 5xx and codes
    // such as 204 or 302. Only Rejected and Retry carry the status; NotFound and Revoked already
    // imply it.
    c.kind = ReplyClass::Kind::Rejected;
    c.status = status;
  } else {
    return retry(reply.body, status);
  }
  return c;
}

std::optional<std::string> find_click_id(const json& value) {
  if (!value.is_object()) return std::nullopt;
  // Keys are tried in this order, and an unusable value such as null, a blank string or one over
  // the size limit passes the turn to the next key.
  for (const char* key : {"clickid", "clickId", "click_id", "clickID", "click", "id"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // Must precede the signed test, which also accepts unsigned numbers: 18446744073709551615 read
    // as int64 would not keep its value.
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_number_float()) return it->dump();
    if (it->is_string()) {
      auto text = it->get<std::string>();
      if (!blank(text) && text.size() <= kMaxClickIdBytes) return text;
    }
  }
  return std::nullopt;
}

// Keeps at most kShortTextChars characters, counted as code points, so a multi-byte character is
// never cut in half.
std::string short_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end && chars < kShortTextChars) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // a NUL (a control character) or a byte that is no character: dropped
      continue;
    }
    const char* next = g_utf8_next_char(p);
    // Control characters, line breaks among them, are dropped and do not use up the limit: "a\nb"
    // becomes "ab" and counts as 2.
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      out.append(p, static_cast<std::size_t>(next - p));
      ++chars;
    }
    p = next;
  }
  return out;
}

std::vector<std::string> reply_keys(std::string_view text) {
  auto value = parse_body(text);
  std::vector<std::string> keys;
  if (!value || !value->is_object()) return keys;
  // json holds its keys sorted, so the limit keeps the first names in that order, not in the order
  // of the body. Only top-level names are returned, no values.
  for (const auto& [key, v] : value->items()) {
    if (keys.size() == kMaxReplyKeys) break;
    keys.push_back(key);
  }
  return keys;
}

std::string keys_text(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    // Dumping each key as a JSON string escapes quotes and line breaks within it. Keys a and b
    // give ["a", "b"], and no keys give [].
    out += json(keys[i]).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "]";
}

std::string mask_secret(std::string text, std::string_view secret) {
  // An empty secret would match at every position, and the loop would keep inserting stars without
  // end.
  if (secret.empty()) return text;
  // Resumes behind the three stars, so a secret made of stars cannot match its own mask. With
  // secret "abcd", "k=abcd&abcd" becomes "k=***&***".
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace tolvik::workink
