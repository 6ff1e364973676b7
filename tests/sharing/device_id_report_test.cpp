// Each case runs in its own process (ctest): the statistics client is process-wide.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "shell/services/telemetry.hpp"
#include "shell/sharing/device_id_report.hpp"
#include "shell/statistics/analytics_service.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

using namespace tolvik;

namespace {

// Reading the queue leaves it intact, so the count is cumulative: the test below sees 1, then 2
// after another report.
int set_events(AnalyticsClient& client) {
  int n = 0;
  for (const auto& e : client.front_events(1000))
    if (e.value("event", "") == "$set") ++n;
  return n;
}

TEST(DeviceIdReport, WithStatisticsOffNothingHappens) {
  report_device_id("dev-1");  // no client: no state, no event, no crash
  EXPECT_EQ(analytics_client(), nullptr);
}

TEST(DeviceIdReport, ANewIdIsSentOnceAndRemembered) {
  kvtest::ScratchDir dir;
  // Set before the client starts, so that whatever is looked up under the user's data home lands
  // in the scratch directory.
  setenv("XDG_DATA_HOME", (dir.path() / "share").c_str(), 1);
  ASSERT_TRUE(init_analytics(dir.path() / "data", "1.4.2", "kalvora", false, false));
  AnalyticsClient& client = *analytics_client();
  report_device_id("dev-1");
  report_device_id("dev-1");
  EXPECT_EQ(set_events(client), 1);
  EXPECT_EQ(client.state_snapshot().device_id_sent, "dev-1");
  EXPECT_EQ(client.common_properties()["tolvik_device_id"], "dev-1");
  auto events = client.front_events(1000);
  for (const auto& e : events) {
    if (e.value("event", "") != "$set") continue;
    EXPECT_EQ(e["properties"]["$set"]["tolvik_device_id"], "dev-1") << e.dump();
  }
  // The check compares against the remembered id and is not a once-only flag: repeating dev-1
  // added nothing, while dev-2 raises the count from 1 to 2.
  report_device_id("dev-2");
  EXPECT_EQ(set_events(client), 2);
}

}  // namespace
