#include "shell/workink/sources.hpp"

#include "shell/services/telemetry.hpp"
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
  // The system events call note_confirmation_event() on Resume and NetworkChange; there is no
  // listener list to join before they provide one.
  sources.register_listener = [] {};
  return sources;
}

}  // namespace tolvik::workink
