#include "shell/sharing/device_id_report.hpp"

#include "shell/services/telemetry.hpp"

namespace tolvik {

void report_device_id(const std::string& device_id) {
  auto state = analytics_state_snapshot();
  if (!state || state->device_id_sent == device_id) return;
  set_common_property("tolvik_device_id", device_id);
  track_event("$set", {{"$set", {{"tolvik_device_id", device_id}}}});
  update_analytics_state([&](AnalyticsState& s) { s.device_id_sent = device_id; });
  save_analytics_state();
}

}  // namespace tolvik
