/*
 * Drives the sharing status through state changes on a fake clock and checks what reaches the
 * statistics recorder. A change is noted at once in the counters and the pending report; an event
 * goes out only when report_sharing_state_change later finds that the state has held long enough.
 * The tests therefore set a state, move the clock with hold and then look at the recorder. Others
 * cover the detail text, its translation and the JSON form.
 */
#include <gtest/gtest.h>

#include "shell/sharing/sharing_status.hpp"
#include "tests/sharing/fake_sharing.hpp"

using namespace tolvik;
using namespace std::chrono_literals;

namespace {

class StatusReporting : public testing::Test {
 protected:
  // The clock takes the address of status, which is declared before it and so already constructed.
  // The body then connects clock and recorder, once every member exists.
  StatusReporting() : clock(&status) {
    status.clock = &clock;
    status.stats = stats.sink();
  }
  SharingStatus status;
  kvtest::FakeSharingClock clock;
  kvtest::StatsRecorder stats;

  // Moving the clock sends nothing by itself; the report call after it compares the time held with
  // the limit.
  void hold(std::chrono::seconds d) {
    clock.advance(d);
    report_sharing_state_change(status);
  }
};

TEST_F(StatusReporting, AStateIsReportedOnlyAfterHoldingSixtySeconds) {
  set_sharing_state(status, "starting", std::nullopt);
  EXPECT_EQ(stats.properties.back(), (std::pair<std::string, nlohmann::ordered_json>{"is_sharing_owner", true}));
  status.last_status_code.set(2);
  set_sharing_state(status, "sharing", std::nullopt);
  // The wait counts from the change to "sharing". At 59 s nothing is due; 2 s more gives the 61 in
  // "held". "from" is "off" because nothing was reported before, and the 2 changes are "starting"
  // and "sharing".
  hold(59s);
  EXPECT_TRUE(stats.events.empty());
  hold(2s);
  ASSERT_EQ(stats.events.size(), 1u);
  EXPECT_EQ(stats.events[0].first, "sharing_state_changed");
  EXPECT_EQ(stats.events[0].second.dump(),
            R"({"from":"off","to":"sharing","held":61,"changes":2,"sdk_status_code":2,"detail":null,)"
            R"("sharing_owner_app":null,"$set":{"sharing_state":"sharing"}})");
  hold(600s);
  EXPECT_EQ(stats.events.size(), 1u);  // sent once
  EXPECT_EQ(status.changes.load(), 2u);
}

TEST_F(StatusReporting, AFlipAndBackWithinAMinuteSendsNothingButCountsAFlap) {
  set_sharing_state(status, "sharing", std::nullopt);
  hold(61s);
  ASSERT_EQ(stats.events.size(), 1u);
  set_sharing_state(status, "waiting", "no peers");
  hold(30s);
  set_sharing_state(status, "sharing", std::nullopt);
  // "sharing" is the state last reported, so returning to it leaves nothing to send however long
  // it holds. The three changes are sharing, waiting and sharing; the last two came after the
  // report.
  hold(120s);
  EXPECT_EQ(stats.events.size(), 1u);
  EXPECT_EQ(status.flaps.load(), 1u);
  EXPECT_EQ(status.changes.load(), 3u);
  EXPECT_EQ(status.reports.with([](ReportBook& b) { return b.changes_since_report; }), 2u);
}

TEST_F(StatusReporting, OffAndStartingAreNeverReported) {
  set_sharing_state(status, "sharing", std::nullopt);
  set_sharing_state(status, "off", std::nullopt);
  EXPECT_EQ(stats.properties.back().second, false);
  hold(3600s);
  set_sharing_state(status, "starting", std::nullopt);
  hold(3600s);
  EXPECT_TRUE(stats.events.empty());
  EXPECT_EQ(status.flaps.load(), 0u);  // sharing -> off is no flap
}

TEST_F(StatusReporting, HandoversAndTheDetailCut) {
  // The field is set by hand so that the set_sharing_state call below finds "delegated" as the
  // state it leaves.
  status.fields.with([](SharingFields& f) { f.state = "delegated"; });
  record_sharing_transition(status, "off", "delegated", std::nullopt, std::string("Other App"), std::nullopt);
  EXPECT_EQ(stats.properties.back().second, false);
  set_sharing_state(status, "starting", std::nullopt);
  EXPECT_EQ(status.handovers.load(), 1u);
  set_sharing_state(status, "waiting", std::string(300, 'x'));
  // Exactly 60 s is enough. The 3 changes are delegated, starting and waiting, and the
  // 300-character detail arrives cut to 120.
  hold(60s);
  ASSERT_EQ(stats.events.size(), 1u);
  EXPECT_EQ(stats.events[0].second["detail"], std::string(120, 'x'));
  EXPECT_EQ(stats.events[0].second["changes"], 3);
  EXPECT_EQ(stats.events[0].second["held"], 60);
}

TEST_F(StatusReporting, TheSameStateTwiceOnlyReplacesTheDetail) {
  set_sharing_state(status, "waiting", "a");
  auto pending_since = status.reports.with([](ReportBook& b) { return b.pending->since; });
  // The clock moves so that a restarted wait would show up as a later "since". Setting the same
  // state again must keep the first time, or repeated calls could put off a report for good.
  clock.advance(10s);
  set_sharing_state(status, "waiting", "b");
  EXPECT_EQ(status.changes.load(), 1u);
  EXPECT_EQ(status.reports.with([](ReportBook& b) { return b.pending->since; }), pending_since);
  EXPECT_EQ(sdk_info(status).detail, "b");
}

// A detail the app translated follows a language change; the local service's own text, and a
// state set later without a translated detail, are left as they are.
TEST_F(StatusReporting, OnlyATranslatedDetailIsWrittenAgainInTheNewLanguage) {
  auto german = [](const TranslatedDetail& d) {
    return "de " + d.key + (d.params.empty() ? "" : " " + d.params[0].second);
  };
  // Passes the current generation along with the state. The key and its parameters are kept beside
  // the finished text, which is how the German call below can still bring in "disk" although the
  // English text left it out.
  set_translated_sharing_state_for(status, status.generation.load(), "error",
                                   TranslatedDetail{"shell.sdk.startFailedDetail", {{"error", "disk"}}},
                                   [](const TranslatedDetail& d) { return "en " + d.key; });
  EXPECT_EQ(sdk_info(status).detail, "en shell.sdk.startFailedDetail");
  retranslate_sharing_detail(status, german);
  EXPECT_EQ(sdk_info(status).detail, "de shell.sdk.startFailedDetail disk");
  // A plain detail replaces the translated one, so the next retranslation has no key to work from
  // and must leave the text alone.
  set_sharing_state(status, "waiting", "service not ready");
  retranslate_sharing_detail(status, german);
  EXPECT_EQ(sdk_info(status).detail, "service not ready");
}

TEST_F(StatusReporting, SdkInfoBeforeSharingEverStarted) {
  auto info = sdk_info(status);
  // The stored state is an empty string until sharing first starts; the JSON shows it as "off".
  EXPECT_EQ(current_sharing_state(status), "");
  EXPECT_EQ(to_json(info).dump(), R"({"integrated":false,"state":"off","detail":null,"owner":null,)"
                                  R"("deviceId":null,"nativeVersion":null,"running":false})");
}

}  // namespace
