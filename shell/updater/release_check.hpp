// One check round across the update servers: which servers, in which order, with which key;
// the rollback rule; how each failure is described and classified.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/update/update_error.hpp"
#include "framework/update/update_helper.hpp"
#include "platform/semver.hpp"

namespace tolvik {

struct ServerError {
  std::string host;
  std::string error;
  std::string kind;
  bool operator==(const ServerError&) const = default;
};

struct UpdateOffer {
  fw::update::Update update;
  bool rollback = false;
};

// A round's result: nothing to install, an offer, or every server's failure in server order.
struct NoUpdate {};
using CheckOutcome = std::variant<NoUpdate, UpdateOffer, std::vector<ServerError>>;

// One server's answer to one request.
using ServerAnswer = std::variant<NoUpdate, fw::update::Update, ServerError>;
// Asks one server (base address) with one public key.
using ServerCheck = std::function<ServerAnswer(const std::string& base, const std::string& pubkey)>;

// The environment endpoint first, when it begins with exactly "https://" (trailing "/"
// removed), then the two built-in bases.
std::vector<std::string> update_servers(const std::optional<std::string>& env_endpoint, const std::string& maker_base,
                                        const std::string& fallback_base);

// "{base}/{app_id}/{channel}/latest.json?v={{current_version}}".
std::string feed_address(const std::string& base, const std::string& app_id, const std::string& channel);

// One of "dns", "timeout", "tls", "proxy", "connect", "status", "response", "other".
std::string classify_update_error(std::string_view text);
std::string server_host(std::string_view base);
std::string join_server_errors(const std::vector<ServerError>& errors);
// The error, then each cause not already contained in what came before, joined with ": ";
// at most 200 characters.
std::string check_error_text(const fw::update::UpdateError& error);
// At most 160 characters.
std::string updater_error_text(const fw::update::UpdateError& error);
std::string version_error_text(std::string_view text);

// Precedence, then build metadata as the last tie-break.
int compare_versions(const plat::SemVer& a, const plat::SemVer& b);
// True unless the two are equal in all five parts.
bool version_differs(const plat::SemVer& running, const plat::SemVer& offered);

// The round over the servers with key rotation and the rollback rule. log receives the
// "answered after" line.
CheckOutcome check_servers_with(const std::vector<std::string>& servers, const std::string& key1,
                                const std::string& key2, const std::string& running_version, const ServerCheck& check,
                                const std::function<void(const std::string&)>& log);

}  // namespace tolvik
