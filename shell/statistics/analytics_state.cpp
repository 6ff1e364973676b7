/*
 * Converts the remembered statistics state to JSON text and back. Writing goes from the struct
 * through an ordered object to pretty text; reading goes from file bytes through the strict parser
 * and then key by key into a default-constructed state. Reading is all or nothing: one known key
 * with a bad value discards the whole state. The writer and the reader each spell out the keys, so
 * a new field has to be added to both, or it comes back as its default after a restart.
 */
#include "shell/statistics/analytics_state.hpp"

#include "platform/json_fields.hpp"
#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik::statistics {

namespace {

using Json = nlohmann::json;
using plat::json_take;
using plat::json_take_unsigned;

// The return value tells whether v was acceptable, and null is: it clears out, matching what the
// writer emits for no campaign. On failure out keeps its old value, because the new campaign is
// built aside and moved in last.
bool read_campaign(const Json& v, std::optional<Campaign>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  auto token = v.find("token");
  if (token == v.end() || !token->is_string()) return false;
  Campaign c{token->get<std::string>(), std::nullopt};
  auto name = v.find("campaign");
  if (name != v.end() && !json_take(*name, c.campaign)) return false;
  out = std::move(c);
  return true;
}

}  // namespace

nlohmann::ordered_json analytics_state_json(const AnalyticsState& s) {
  // A default-constructed value is null, which is what gets written when there is no campaign.
  nlohmann::ordered_json campaign;
  if (s.campaign) {
    campaign = nlohmann::ordered_json::object();
    campaign["token"] = s.campaign->token;
    campaign["campaign"] = plat::json_or_null(s.campaign->campaign);
  }
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // file.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed_at"] = s.installed_at;
  out["app_version"] = s.app_version;
  out["last_daily"] = s.last_daily;
  out["installer_name"] = plat::json_or_null(s.installer_name);
  out["campaign"] = campaign;
  out["crash_log_len"] = s.crash_log_len;
  out["hang_log_len"] = s.hang_log_len;
  out["autostart_state"] = plat::json_or_null(s.autostart_state);
  out["device_id_sent"] = plat::json_or_null(s.device_id_sent);
  out["identified_web"] = plat::json_or_null(s.identified_web);
  return out;
}

std::string analytics_state_text(const AnalyticsState& state) { return pretty_json(analytics_state_json(state)); }

std::optional<AnalyticsState> parse_analytics_state(std::string_view text) {
  // The strict parser refuses duplicate keys at every depth, campaign's included.
  auto parsed = plat::parse_json_strict(strip_bom(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  AnalyticsState s;
  // Walking the keys that are present leaves missing ones at their defaults; an unknown key
  // matches no branch and ok stays true.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    bool ok = true;
    if (key == "installed_at") ok = json_take_unsigned(v, s.installed_at);
    else if (key == "app_version") ok = json_take(v, s.app_version);
    else if (key == "last_daily") ok = json_take(v, s.last_daily);
    else if (key == "installer_name") ok = json_take(v, s.installer_name);
    else if (key == "campaign") ok = read_campaign(v, s.campaign);
    else if (key == "crash_log_len") ok = json_take_unsigned(v, s.crash_log_len);
    else if (key == "hang_log_len") ok = json_take_unsigned(v, s.hang_log_len);
    else if (key == "autostart_state") ok = json_take(v, s.autostart_state);
    else if (key == "device_id_sent") ok = json_take(v, s.device_id_sent);
    else if (key == "identified_web") ok = json_take(v, s.identified_web);
    if (!ok) return std::nullopt;
  }
  return s;
}

std::optional<AnalyticsState> read_analytics_state(const std::filesystem::path& path) {
  auto file = read_file_bytes(path);
  if (file.status != ReadStatus::Loaded) return std::nullopt;
  return parse_analytics_state(file.bytes);
}

}  // namespace tolvik::statistics
