/*
 * Runs one check round: the servers are asked in order until one gives a usable answer, and
 * failures are gathered on the way. The request itself comes in as a callback, so this code holds
 * only the decisions: which key to ask with, whether the offered version may be installed, and how
 * a failure is worded and classified. An answer of "nothing new" ends the round just as an offer
 * does. Only when no server gave a usable answer does the caller get the list of failures.
 */
#include "shell/updater/release_check.hpp"

#include <fmt/format.h>

#include <array>

#include "framework/update/minisign.hpp"
#include "platform/text.hpp"

namespace tolvik {

namespace {

struct KindRow {
  const char* kind;
  std::vector<const char*> needles;
};

// Row order matters, because the first row with a match wins. "TLS handshake timed out" is
// "timeout", not "tls", and "could not fetch a valid release JSON" is "status" although "json"
// stands in the last row. Needles must be lower case, since they are searched for in lowered text.
const std::array<KindRow, 7>& kind_rows() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static const auto* rows = new std::array<KindRow, 7>{{
      {"dns", {"dns error", "no such host", "failed to lookup", "name or service not known", "11001", "11004"}},
      {"timeout", {"timed out", "timeout", "10060"}},
      {"tls", {"certificate", "tls", "ssl", "schannel", "handshake", "0x8009"}},
      {"proxy", {"proxy"}},
      {"connect", {"connect", "refused", "reset", "unreachable", "10061", "10054", "10051"}},
      {"status", {"could not fetch a valid release json", "status"}},
      {"response", {"json", "decod", "deserializ"}},
  }};
  return *rows;
}

}  // namespace

std::vector<std::string> update_servers(const std::optional<std::string>& env_endpoint, const std::string& maker_base,
                                        const std::string& fallback_base) {
  std::vector<std::string> servers;
  // A value that fails this test is passed over without an error, and the round runs on the
  // built-in servers alone.
  if (env_endpoint && env_endpoint->starts_with("https://")) {
    std::string base = *env_endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    servers.push_back(std::move(base));
  }
  servers.push_back(maker_base);
  servers.push_back(fallback_base);
  return servers;
}

std::string feed_address(const std::string& base, const std::string& app_id, const std::string& channel) {
  // fmt turns each doubled brace into one, so the four here leave {{current_version}} in the
  // address as a placeholder. check_server relies on finding exactly that text.
  return fmt::format("{}/{}/{}/latest.json?v={{{{current_version}}}}", base, app_id, channel);
}

std::string classify_update_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale; the bytes of other UTF-8 characters stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kind_rows()) {
    for (const char* needle : row.needles) {
      if (lower.find(needle) != std::string::npos) return row.kind;
    }
  }
  return "other";
}

std::string server_host(std::string_view base) {
  while (base.starts_with("https://")) base.remove_prefix(8);
  // A port stays part of the host: "host:8443/feed" gives "host:8443". Without a slash, find
  // returns npos and the whole rest is taken.
  return std::string(base.substr(0, base.find('/')));
}

std::string join_server_errors(const std::vector<ServerError>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += " | ";
    out += e.host + ": " + e.error;
  }
  return out;
}

std::string check_error_text(const fw::update::UpdateError& error) {
  std::vector<std::string> parts{error.text};
  for (const auto& cause : error.causes) {
    bool seen = false;
    // A cause is dropped when one earlier part contains it. "request failed: timed out" with the
    // causes "timed out" and "os error 5" gives "request failed: timed out: os error 5". An empty
    // cause is found in every string and so drops out too.
    for (const auto& part : parts) seen = seen || part.find(cause) != std::string::npos;
    if (!seen) parts.push_back(cause);
  }
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : ": ") + part;
  return plat::first_chars(joined, 200);
}

std::string updater_error_text(const fw::update::UpdateError& error) { return plat::first_chars(error.text, 160); }

std::string version_error_text(std::string_view text) { return plat::first_chars(text, 160); }

int compare_versions(const plat::SemVer& a, const plat::SemVer& b) {
  auto order = a <=> b;
  // Build metadata counts only when precedence is equal: 1.4.0+a comes before 1.4.0+b, so the two
  // differ.
  if (order != 0) return order < 0 ? -1 : 1;
  int build = a.build.compare(b.build);
  return build < 0 ? -1 : build > 0 ? 1 : 0;
}

// Serves as the helper's comparator. It must let older versions through as well, or a rollback
// would never reach apply_version_policy.
bool version_differs(const plat::SemVer& running, const plat::SemVer& offered) {
  return compare_versions(running, offered) != 0;
}

namespace {

bool same_key_id(const std::optional<fw::update::MinisignKeyId>& a, const std::string& key) {
  auto b = fw::update::minisign_key_id(key);
  // A missing or unreadable id matches nothing, not even another unreadable one.
  return a && b && *a == *b;
}

// The rollback rule for one server's offer: an offer, none, or the server's failure.
std::variant<NoUpdate, UpdateOffer, ServerError> apply_version_policy(fw::update::Update update,
                                                                      const std::string& running_text,
                                                                      const std::string& host) {
  auto running = plat::SemVer::parse(running_text);
  auto offered = plat::SemVer::parse(update.version);
  if (!running || !offered) {
    // The running version is blamed first when neither parses. The replace handler matters because
    // dump would otherwise throw on invalid UTF-8.
    const std::string& bad = !running ? running_text : update.version;
    // Quoted as JSON: the text comes from the network and ends up in the log.
    std::string text =
        version_error_text("invalid semantic version " +
                           nlohmann::json(bad).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return ServerError{host, text, classify_update_error(text)};
  }
  // Only a JSON true counts as the flag; the string "true" or a missing key does not. The object
  // test comes first because value() throws on other JSON types.
  const auto& flag = update.feed.is_object() ? update.feed.value("rollback", nlohmann::json()) : nlohmann::json();
  bool rollback_flag = flag.is_boolean() && flag.get<bool>();
  int order = compare_versions(*offered, *running);
  update.download_timeout = std::chrono::seconds(900);
  // With 1.5.0 running, 1.6.0 is an offer and 1.5.0 is none. 1.4.0 is an offer only with the flag
  // set, and is then marked as a rollback. A newer version is never marked so, whatever its flag
  // says.
  if (order > 0) return UpdateOffer{std::move(update), false};
  if (order == 0 || !rollback_flag) return NoUpdate{};
  return UpdateOffer{std::move(update), true};
}

}  // namespace

CheckOutcome check_servers_with(const std::vector<std::string>& servers, const std::string& key1,
                                const std::string& key2, const std::string& running_version, const ServerCheck& check,
                                const std::function<void(const std::string&)>& log) {
  std::vector<ServerError> failures;
  for (const auto& base : servers) {
    const std::string host = server_host(base);
    ServerAnswer answer = check(base, key1);
    if (auto* update = std::get_if<fw::update::Update>(&answer)) {
      auto kid = fw::update::minisign_key_id(update->signature);
      // The first key decides when both carry the same id; only a release of the second key
      // is asked for again, with that key.
      if (!same_key_id(kid, key1) && same_key_id(kid, key2)) answer = check(base, key2);
    }
    // This also catches a failure of the second request with key2, which has replaced the first
    // answer by now.
    if (auto* failed = std::get_if<ServerError>(&answer)) {
      failures.push_back(std::move(*failed));
      continue;
    }
    CheckOutcome result = NoUpdate{};
    if (auto* update = std::get_if<fw::update::Update>(&answer)) {
      auto decided = apply_version_policy(std::move(*update), running_version, host);
      if (auto* failed = std::get_if<ServerError>(&decided)) {
        // A version that cannot be parsed counts as this server's failure, so the next server
        // still gets its turn.
        failures.push_back(std::move(*failed));
        continue;
      }
      if (auto* offer = std::get_if<UpdateOffer>(&decided)) result = std::move(*offer);
    }
    if (!failures.empty()) log(fmt::format("update: {} answered after: {}", host, join_server_errors(failures)));
    return result;
  }
  // With an empty server list this is an empty list of failures, which callers must be ready for.
  return failures;
}

}  // namespace tolvik
