/*
 * Answers the page's calls for statistics and for reading a setting. Events from the page pass
 * through a filter on name, keys, value types and text length before they reach track_event. The
 * page's own analytics client gets its configuration only while a consent is in force and a client
 * exists.
 */
#include "shell/commands/shell_commands.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/settings_store.hpp"

namespace tolvik {
namespace {

// Takes 2 to 48 characters, a lower-case letter first: "tab_2" passes, "a", "Tab" and "2nd" do
// not.
bool valid_event_name(const std::string& name) {
  if (name.size() < 2 || name.size() > 48) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The first n Unicode scalar values of a UTF-8 text.
std::string first_scalars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character: 0xC3 shifted right by 5 is 6, so "é"
    // advances by 2 bytes and counts once.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  // A sequence cut off at the end can push i past the text, hence the clamp.
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

CommandResult track_command(const std::string& event, const std::optional<nlohmann::json>& props) {
  if (!valid_event_name(event)) return CommandResult::fail("bad event name");
  if (event == "consent_shown") mark_consent_shown(event);
  nlohmann::json out = nlohmann::json::object();
  if (props && props->is_object()) {
    std::size_t looked = 0;
    // The limit counts the keys looked at, not those kept: skipped keys use up the 20 as well.
    for (auto it = props->begin(); it != props->end() && looked < 20; ++it, ++looked) {
      const std::string& key = it.key();
      // Keys starting with "$" are dropped, so the page cannot send entries such as the "$set"
      // that the shell attaches to its consent events.
      if (key.size() > 40 || (!key.empty() && key[0] == '$')) continue;
      const auto& v = it.value();
      // Arrays and objects match neither branch and are left out without an error.
      if (v.is_null() || v.is_boolean() || v.is_number()) out[key] = v;
      else if (v.is_string()) out[key] = first_scalars(v.get<std::string>(), 48);
    }
  }
  track_event(event, out);
  return CommandResult::ok();
}

CommandResult get_setting_command(fw::AppHandle& app, const std::string& key) {
  auto value = settings_get(*get_shell(app).settings, key);
  // Dumping and parsing again converts the sorted JSON type into the ordered one that replies use.
  // A missing setting is answered with null, not with an error.
  return CommandResult::ok(value ? nlohmann::ordered_json::parse(value->dump()) : nlohmann::ordered_json());
}

CommandResult web_analytics_command(fw::AppHandle& app) {
  // Without consent the reply is a success that carries no configuration, the same as when there
  // is no client.
  if (!current_consent(*get_shell(app).consent)) return CommandResult::ok();
  AnalyticsClient* client = analytics_client();
  if (!client) return CommandResult::ok();
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  const nlohmann::json common = client->common_properties();
  for (auto it = common.begin(); it != common.end(); ++it)
    if (it.key().empty() || it.key()[0] != '$') props[it.key()] = it.value();
  nlohmann::ordered_json config = {
      {"key", client->api_key()}, {"host", client->host()}, {"distinctId", client->install_id()}, {"props", props}};
  return CommandResult::ok(config);
}

}  // namespace tolvik
