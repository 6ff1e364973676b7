#include "shell/statistics/analytics_state.hpp"

#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik::statistics {

namespace {

using Json = nlohmann::json;

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// Each reader leaves the field alone and answers false when the value has the wrong type.
bool read_u64(const Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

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
  if (name != v.end() && !read_optional_text(*name, c.campaign)) return false;
  out = std::move(c);
  return true;
}

}  // namespace

nlohmann::ordered_json analytics_state_json(const AnalyticsState& s) {
  nlohmann::ordered_json campaign;
  if (s.campaign) {
    campaign = nlohmann::ordered_json::object();
    campaign["token"] = s.campaign->token;
    campaign["campaign"] = optional_text(s.campaign->campaign);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed_at"] = s.installed_at;
  out["app_version"] = s.app_version;
  out["last_daily"] = s.last_daily;
  out["installer_name"] = optional_text(s.installer_name);
  out["campaign"] = campaign;
  out["crash_log_len"] = s.crash_log_len;
  out["hang_log_len"] = s.hang_log_len;
  out["autostart_state"] = optional_text(s.autostart_state);
  out["device_id_sent"] = optional_text(s.device_id_sent);
  out["identified_web"] = optional_text(s.identified_web);
  return out;
}

std::string analytics_state_text(const AnalyticsState& state) { return pretty_json(analytics_state_json(state)); }

std::optional<AnalyticsState> parse_analytics_state(std::string_view text) {
  // The strict parser refuses duplicate keys at every depth, campaign's included.
  auto parsed = plat::parse_json_strict(strip_bom(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  AnalyticsState s;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    bool ok = true;
    if (key == "installed_at") ok = read_u64(v, s.installed_at);
    else if (key == "app_version") ok = read_text(v, s.app_version);
    else if (key == "last_daily") ok = read_text(v, s.last_daily);
    else if (key == "installer_name") ok = read_optional_text(v, s.installer_name);
    else if (key == "campaign") ok = read_campaign(v, s.campaign);
    else if (key == "crash_log_len") ok = read_u64(v, s.crash_log_len);
    else if (key == "hang_log_len") ok = read_u64(v, s.hang_log_len);
    else if (key == "autostart_state") ok = read_optional_text(v, s.autostart_state);
    else if (key == "device_id_sent") ok = read_optional_text(v, s.device_id_sent);
    else if (key == "identified_web") ok = read_optional_text(v, s.identified_web);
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
