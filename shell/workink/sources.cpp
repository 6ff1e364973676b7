/*
 * Builds two callbacks for the confirmation worker: one reads the installer name and the
 * statistics state at the time it is called, the other ties system events to the worker's wake.
 * Neither runs until the worker's side calls it.
 */
#include "shell/workink/sources.hpp"

#include "shell/services/telemetry.hpp"
#include "shell/sharing/system_events.hpp"
#include "shell/statistics/install_campaign.hpp"

namespace tolvik::workink {

namespace {

std::optional<std::string> campaign_text(const std::optional<Campaign>& campaign) {
  if (!campaign) return std::nullopt;
  return campaign->campaign;
}

}  // namespace

ConfirmationSources confirmation_sources(const std::string& identifier) {
  ConfirmationSources sources;
  // The identifier is captured by copy because the callback outlives this call and perhaps the
  // caller's string.
  sources.facts = [identifier] {
    JobFacts facts;
    facts.installer_name = statistics::read_installer_name(identifier);
    if (facts.installer_name) {
      facts.installer_campaign = campaign_text(statistics::parse_install_campaign(*facts.installer_name));
    }
    if (auto state = analytics_state_snapshot()) {
      facts.analytics = JobFacts::Analytics{state->installed_at, campaign_text(state->campaign)};
    }
    return facts;
  };
  // A machine that woke up or changed networks may now reach the service: try again at once.
  sources.register_listener = [] {
    add_system_event_listener([](SystemEvent event) {
      if (event == SystemEvent::Resume || event == SystemEvent::NetworkChange) note_confirmation_event();
    });
  };
  return sources;
}

}  // namespace tolvik::workink
