// The client: the envelope, the daily cap across a local midnight, and its set-up from files.
#include <gtest/gtest.h>
#include <time.h>

#include "shell/statistics/analytics_service.hpp"
#include "shell/statistics/uuid_text.hpp"
#include "tests/statistics/fake_analytics.hpp"

namespace kvtest {
namespace {

namespace st = tolvik::statistics;

// 2026-05-01 18:00:00 UTC is 23:45 in Kathmandu (UTC+05:45).
constexpr std::int64_t kKathmanduQuarterToMidnight = 1777658400000;

// Gives a test a local time zone of its own choosing, for code that works out the local date. TZ
// belongs to the whole process, so code on other threads that converts times sees the same zone.
class TimeZone {
 public:
  // Members are built before the constructor body runs, so tzset reads TZ after env_ has been
  // given the new value.
  explicit TimeZone(const char* tz) : env_({{"TZ", tz}}) { tzset(); }
  ~TimeZone() { tzset(); }

 private:
  EnvScope env_;
};

// Looks at events through queue snapshots, so no server is needed. Three events cover properties
// that clash with a common one, null properties and a clock before 1970.
TEST(Client, EnvelopeOverlaysOwnPropertiesAndStampsMilliseconds) {
  ScratchDir dir;
  ManualClock clock;
  clock.unix_ms->store(1777629600123);
  auto client = make_client("https://127.0.0.1:1", dir.path(), clock);
  // make_client sets a common app_id of "kalvora"; the event's own "own" must win, while $os,
  // which the event lacks, is filled in.
  client->track("settings_changed", {{"app_id", "own"}, {"key", "notifyAt80"}});
  // Null properties must act like an empty set, leaving just the common ones.
  client->track("plain", nullptr);
  // Five seconds before the epoch. The expected stamp is the epoch itself, not
  // 1969-12-31T23:59:55, so negative times are clamped to zero.
  clock.unix_ms->store(-5000);
  client->track("before_1970", {});
  auto events = client->queue_snapshot().events;
  ASSERT_EQ(events.size(), 3u);
  const auto& e = events[0];
  EXPECT_EQ(e["distinct_id"], kTestInstall);
  EXPECT_EQ(e["event"], "settings_changed");
  EXPECT_EQ(e["timestamp"], "2026-05-01T10:00:00.123Z");
  EXPECT_TRUE(st::is_uuid_text(e["uuid"].get<std::string>()));
  EXPECT_EQ(e["uuid"].get<std::string>().size(), 36u);
  // nlohmann::json keeps object keys sorted by default, which makes an exact comparison of the
  // dumped text stable.
  EXPECT_EQ(e["properties"].dump(), R"({"$os":"Linux","app_id":"own","key":"notifyAt80"})");
  EXPECT_EQ(events[1]["properties"].dump(), R"({"$os":"Linux","app_id":"kalvora"})");
  EXPECT_EQ(events[2]["timestamp"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(e.dump().substr(0, 16), R"({"distinct_id":")");
  // A common property set later reaches later events only.
  client->set_common_property("ui_language", "de");
  client->track("after", {});
  // Common properties are merged when an event is tracked, so event 0 still lacks the new one in a
  // fresh snapshot, while event 3, tracked after the change, has it.
  EXPECT_FALSE(client->queue_snapshot().events[0]["properties"].contains("ui_language"));
  EXPECT_EQ(client->queue_snapshot().events[3]["properties"]["ui_language"], "de");
}

// The cap counts by local date. With an offset of 5 h 45 min the day turns at 18:15 UTC, so
// counting by UTC date or by a whole-hour offset would reset at the wrong moment and fail here.
TEST(Client, DailyCapOf200PerNameResetsAtLocalMidnightInAQuarterHourZone) {
  TimeZone kathmandu("Asia/Kathmandu");
  ScratchDir dir;
  ManualClock clock;
  clock.unix_ms->store(kKathmanduQuarterToMidnight);
  auto client = make_client("https://127.0.0.1:1", dir.path(), clock);
  // Values 0 to 200 are offered and the last is dropped. With "other", which has a count of its
  // own, the queue holds 200 + 1 = 201 events.
  for (int i = 0; i < 201; ++i) client->track("tick", {{"n", i}});
  client->track("other", {});
  auto events = client->queue_snapshot().events;
  ASSERT_EQ(events.size(), 201u);
  EXPECT_EQ(events[199]["properties"]["n"], 199);
  EXPECT_EQ(events[200]["event"], "other");

  clock.unix_ms->store(kKathmanduQuarterToMidnight + 15 * 60 * 1000 - 1);  // 23:59:59.999 local
  client->track("tick", {{"n", 201}});
  EXPECT_EQ(client->queue_snapshot().events.size(), 201u);
  clock.unix_ms->store(kKathmanduQuarterToMidnight + 15 * 60 * 1000);  // 00:00 local, 18:15 UTC
  client->track("tick", {{"n", 202}});
  events = client->queue_snapshot().events;
  // The new day lets in 202 but does not bring back 200 or 201, which were dropped for good.
  ASSERT_EQ(events.size(), 202u);
  EXPECT_EQ(events.back()["properties"]["n"], 202);
  EXPECT_EQ(events.back()["timestamp"], "2026-05-01T18:15:00.000Z");
}

// Once kDailyNamesLimit names have been counted on one date, an event with a new name is dropped,
// while names already in the table go on counting.
TEST(Client, TheNameTableStaysBoundedAndForgetsPastDatesFirst) {
  ScratchDir dir;
  ManualClock clock;
  auto client = make_client("https://127.0.0.1:1", dir.path(), clock);
  for (std::size_t i = 0; i < st::kDailyNamesLimit; ++i) client->track("n" + std::to_string(i), {});
  client->track("one_too_many", {});
  // Checks the last event and not the queue's size, so the result doesn't depend on how many
  // events the queue itself can hold.
  EXPECT_NE(client->queue_snapshot().events.back()["event"], "one_too_many");
  client->track("n0", {});  // a known name still counts
  EXPECT_EQ(client->queue_snapshot().events.back()["event"], "n0");
  // Two days ahead the local date differs in whatever zone the test runs, even across a 25-hour
  // day, so the old names can make room.
  clock.unix_ms->store(clock.unix_ms->load() + 2 * 86400 * 1000);
  client->track("one_too_many", {});
  EXPECT_EQ(client->queue_snapshot().events.back()["event"], "one_too_many");
}

TEST(Client, QueueHoldsTheNewest1000) {
  ScratchDir dir;
  auto client = make_client("https://127.0.0.1:1", dir.path());
  // Ten names get 110 events each, below the daily cap of 200, so the queue's own limit is what
  // drops events. Of 1100, the oldest 100 go and the front is n = 100.
  for (int i = 0; i < 1100; ++i) client->track("tick_" + std::to_string(i % 10), {{"n", i}});
  auto events = client->queue_snapshot().events;
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front()["properties"]["n"], 100);
}

// The folders and the clock live as long as one test, so a second build in the same test finds the
// files the first one left, as a later start would.
class ClientSetup : public ::testing::Test {
 protected:
  // The padded key and the bare host check trimming and the added https. "Tolvik" does not exist
  // yet inside the shared folder, so the build has to create it. The clock handed over shares its
  // counters with clock_, so later stores reach clients already built.
  st::ClientInputs inputs() {
    st::ClientInputs in;
    in.project_key = "  phc_key  ";
    in.ingest_setting = "eu.i.posthog.com";
    in.data_folder = data_.path();
    in.shared_folder = shared_.path() / "Tolvik";
    in.app_version = "1.4.2";
    in.app_id = "kalvora";
    in.clock = clock_.clock();
    return in;
  }
  ScratchDir data_, shared_;
  ManualClock clock_;
};

// A key of white space counts as none, and that must be settled before ids are made, or an install
// without statistics would still leave files behind.
TEST_F(ClientSetup, ABlankKeyTouchesNoFile) {
  auto in = inputs();
  in.project_key = " \t ";
  EXPECT_FALSE(st::build_analytics_client(in));
  EXPECT_TRUE(std::filesystem::is_empty(data_.path()));
  EXPECT_TRUE(std::filesystem::is_empty(shared_.path()));
}

TEST_F(ClientSetup, FirstStartMakesIdsAndLaterStartsKeepThem) {
  auto first = st::build_analytics_client(inputs());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->start.new_install);
  EXPECT_TRUE(first->start.new_machine);
  EXPECT_EQ(first->client->host(), "https://eu.i.posthog.com");
  EXPECT_EQ(first->client->api_key(), "phc_key");
  EXPECT_EQ(read_text(data_ / "install-id"), first->start.install_id);
  EXPECT_EQ(read_text(shared_.path() / "Tolvik/machine-id"), first->start.machine_id);
  EXPECT_EQ(first->client->state_snapshot().installed_at, 1777629600u);
  EXPECT_EQ(first->client->common_properties()["machine_id"], first->start.machine_id);
  // The second build learns the install time and the earlier version from the data folder, so the
  // state has to be on disk first.
  first->client->save_state();

  // An id in another accepted form is used with its outer white space trimmed, but the file keeps
  // its exact bytes, newline included.
  write_text(data_ / "install-id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}\n");
  auto in = inputs();
  in.app_version = "1.5.0";
  // A day later, an unchanged installed_at proves that it was read from the state file and not
  // taken from the clock again.
  clock_.unix_ms->store(1777629600000 + 86400000);
  auto second = st::build_analytics_client(in);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->start.new_install);
  EXPECT_FALSE(second->start.new_machine);
  EXPECT_EQ(second->start.install_id, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  EXPECT_EQ(read_text(data_ / "install-id"), "{0F8FAD5B-D9CB-469F-A165-70867728950E}\n");
  EXPECT_EQ(second->start.updated_from, "1.4.2");
  EXPECT_EQ(second->client->state_snapshot().installed_at, 1777629600u);
  EXPECT_EQ(second->client->state_snapshot().app_version, "1.5.0");
}

// One repeated key voids the whole state file: neither 5 nor 6 survives, installed_at comes from
// the clock, and with no earlier version known there is no updated_from.
TEST_F(ClientSetup, ADamagedStateStartsOverAndAnUnusableOriginTurnsStatisticsOff) {
  write_text(data_ / "analytics-state.json", R"({"installed_at":5,"installed_at":6})");
  write_text(data_ / "install-id", kTestInstall);
  auto built = st::build_analytics_client(inputs());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->client->state_snapshot().installed_at, 1777629600u);
  EXPECT_EQ(built->start.updated_from, std::nullopt);

  auto in = inputs();
  // Plain http to a host that is not loopback gives no usable origin, so no client is built even
  // though the key is good.
  in.ingest_setting = "http://analytics.example.com";
  EXPECT_FALSE(st::build_analytics_client(in));
}

}  // namespace
}  // namespace kvtest
