// The confirmation records: strict readers, the written forms, and the machine-wide claim.
#include "shell/workink/records.hpp"

#include <gtest/gtest.h>

#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/full_disk.hpp"

namespace kvtest {
namespace {

using tolvik::workink::ClaimResult;
using tolvik::workink::Job;
using tolvik::workink::Marker;
namespace wk = tolvik::workink;

// Keys missing from the text take the defaults of Job, so a short record is still usable.
TEST(WorkinkRecords, JobWithOnlyStateAndAnchorIsAPendingJobWithDefaults) {
  auto job = wk::parse_job("{\"state\": \"pending\", \"anchor\": 1700000000}");
  ASSERT_TRUE(job);
  Job expected;
  expected.state = "pending";
  expected.anchor = 1700000000;
  EXPECT_EQ(*job, expected);
  EXPECT_FALSE(wk::is_final(*job));
}

// One bad value rejects the whole record instead of falling back to a default. The numbers sit one
// past their field's range: 4294967296 for 32 bits, 65536 for 16 and 18446744073709551616 for 64.
// A repeated key, text after the object and a number in place of a boolean are refused too.
TEST(WorkinkRecords, InvalidJobTextsReadAsNone) {
  for (const char* text :
       {"{\"attempts\": -1}", "{\"state\": null}", "{\"attempts\": \"3\"}", "{\"attempts\": 1.5}",
        "{\"attempts\": 4294967296}", "{\"last_status\": 65536}", "{\"anchor\": 18446744073709551616}",
        "{\"state\": \"pending\", \"state\": \"done\"}", "{} x", "[]", "", "not json", "{\"shape_logged\": 1}"}) {
    EXPECT_FALSE(wk::parse_job(text)) << text;
  }
  // The largest values that still fit are accepted.
  EXPECT_TRUE(wk::parse_job("{\"attempts\": 4294967295, \"last_status\": 65535}"));
}

// A leading byte order mark is skipped, and so is an unknown key with whatever is nested in it.
// Null is fine for an optional field such as click_id, while the test above refuses it for state.
TEST(WorkinkRecords, BomOtherOrderAndUnknownKeysReadNormally) {
  auto job = wk::parse_job(
      "\xEF\xBB\xBF{\"shape_logged\": true, \"extra\": [1, {\"a\": null}], \"source\": \"tagged\","
      " \"first_404\": 5, \"click_id\": null}");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->source, "tagged");
  EXPECT_TRUE(job->shape_logged);
  EXPECT_EQ(job->first_404, 5u);
  EXPECT_TRUE(wk::is_final(*job));  // an empty state is no state the worker sends for
}

// Unset optional fields are written as null rather than left out, and quotes inside a text are
// escaped, so the reader gets back an equal job.
TEST(WorkinkRecords, JobIsWrittenPrettyWithEveryKeyInOrderAndReadsBack) {
  Job job;
  job.source = "tagged";
  job.anchor = 10;
  job.state = "pending";
  job.attempts = 2;
  job.last_status = 503;
  job.last_error = "busy \"now\"";
  EXPECT_EQ(wk::job_text(job),
            "{\n  \"source\": \"tagged\",\n  \"installer_name\": null,\n  \"anchor\": 10,\n  \"state\": \"pending\",\n"
            "  \"attempts\": 2,\n  \"fails\": 0,\n  \"first_404\": null,\n  \"next_try\": 0,\n  \"last_status\": 503,\n"
            "  \"last_error\": \"busy \\\"now\\\"\",\n  \"click_id\": null,\n  \"confirmed_at\": null,\n"
            "  \"finished_at\": null,\n  \"shape_logged\": false\n}");
  EXPECT_EQ(wk::parse_job(wk::job_text(job)), job);
}

// Both layouts carry the same keys in the same order, and the reader takes the compact one back
// unchanged. A negative time is refused.
TEST(WorkinkRecords, MarkerForms) {
  Marker m{"kalvora", "claimed", 7, std::nullopt};
  EXPECT_EQ(wk::compact_marker_text(m), "{\"app_id\":\"kalvora\",\"state\":\"claimed\",\"at\":7,\"click_id\":null}");
  EXPECT_EQ(wk::marker_text(m),
            "{\n  \"app_id\": \"kalvora\",\n  \"state\": \"claimed\",\n  \"at\": 7,\n  \"click_id\": null\n}");
  EXPECT_EQ(wk::parse_marker(wk::compact_marker_text(m)), m);
  EXPECT_FALSE(wk::parse_marker("{\"at\": -3}"));
}

// Works on a scratch directory, with the marker in a subfolder as the apps would share it. put
// plants a marker as if some app had left it there, and claim takes the current time as an
// argument, so ages are exact and no test has to wait.
class Claim : public ::testing::Test {
 protected:
  std::filesystem::path marker() const { return wk::marker_path(dir_.path() / "Tolvik"); }
  void put(const std::string& text) { write_text(marker(), text); }
  ClaimResult claim(const std::string& app, std::uint64_t now) {
    return wk::claim_pc(dir_.path() / "Tolvik", app, now);
  }
  std::optional<Marker> stored() const { return wk::read_marker(marker()); }
  ScratchDir dir_;
};

TEST_F(Claim, AbsentMarkerIsCreatedCompactAndHeldByTheFirstApp) {
  EXPECT_EQ(claim("kalvora", 1000), ClaimResult::Claimed);
  EXPECT_EQ(read_text(marker()), "{\"app_id\":\"kalvora\",\"state\":\"claimed\",\"at\":1000,\"click_id\":null}");
  EXPECT_EQ(claim("kalvora", 2000), ClaimResult::Claimed);  // its own claim from an earlier attempt
  EXPECT_EQ(claim("other", 2000), ClaimResult::Busy);
}

// The limit itself still counts as live: at 91000 the claim is exactly 90000 seconds old and stays
// Busy, at 91001 it is one second over and is taken. The takeover writes the new time, so one
// second later the other app meets a claim of age 1.
TEST_F(Claim, AnotherAppsClaimIsTakenOverOnlyAfter90000Seconds) {
  put("{\"app_id\":\"other\",\"state\":\"claimed\",\"at\":1000,\"click_id\":null}");
  EXPECT_EQ(claim("kalvora", 1000 + 90'000), ClaimResult::Busy);
  EXPECT_EQ(stored()->app_id, "other");
  EXPECT_EQ(claim("kalvora", 1000 + 90'001), ClaimResult::Claimed);
  EXPECT_EQ(stored(), (Marker{"kalvora", "claimed", 91'001, std::nullopt}));
  // The other app, coming back, now finds a live claim.
  EXPECT_EQ(claim("other", 91'002), ClaimResult::Busy);
}

// A claim dated later than now, 500000 against 100, gets age zero. A plain unsigned subtraction
// would wrap to a huge age and let a live claim be taken over.
TEST_F(Claim, ClaimAtZeroIsAbandonedAtOnceAndAClockBehindCountsAsAgeZero) {
  put("{\"app_id\":\"other\",\"state\":\"claimed\",\"at\":0,\"click_id\":null}");
  EXPECT_EQ(claim("kalvora", 90'001), ClaimResult::Claimed);
  put("{\"app_id\":\"other\",\"state\":\"claimed\",\"at\":500000,\"click_id\":null}");
  EXPECT_EQ(claim("kalvora", 100), ClaimResult::Busy);
}

// Any state here other than "claimed" ends the matter, even an empty or unknown one and even in
// the app's own marker.
TEST_F(Claim, ConfirmedRevokedOrUnknownStatesAreHandledWhoeverWroteThem) {
  for (const char* state : {"confirmed", "revoked", "", "weird"}) {
    put(std::string("{\"app_id\":\"kalvora\",\"state\":\"") + state + "\",\"at\":1,\"click_id\":\"c\"}");
    EXPECT_EQ(claim("kalvora", 10), ClaimResult::Handled) << state;
  }
}

// Such a marker names no holder, so it is neither taken over nor overwritten. release_claim leaves
// it alone as well, because it cannot be recognised as this app's claim.
TEST_F(Claim, EmptyOrInvalidMarkerIsBusyForEveryAppAndStays) {
  for (const char* text : {"", "{\"app_id\":", "{\"state\": 3}"}) {
    put(text);
    EXPECT_EQ(claim("kalvora", 10), ClaimResult::Busy) << text;
    EXPECT_EQ(claim("other", 10), ClaimResult::Busy) << text;
    wk::release_claim(dir_.path() / "Tolvik", "kalvora");
    EXPECT_EQ(read_text(marker()), text);
  }
}

TEST_F(Claim, ALinkInPlaceOfTheMarkerIsNeitherFollowedForTheClaimNorTrusted) {
  std::filesystem::create_directories(marker().parent_path());
  // The link's target does not exist, so a create that followed the link would make
  // elsewhere.json; the last check rules that out.
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", marker());
  EXPECT_EQ(claim("kalvora", 10), ClaimResult::Busy);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere.json"));
}

TEST_F(Claim, AClaimTheDiskDoesNotTakeIsTakenBackAndNotHeld) {
  std::filesystem::create_directories(marker().parent_path());
  ClaimResult result;
  {
    FullDisk full;  // the marker can be created, but no byte of it written
    // On a disk that still takes writes the claim would simply succeed and the test would prove
    // nothing.
    ASSERT_TRUE(full.active());
    result = claim("kalvora", 10);
  }
  EXPECT_EQ(result, ClaimResult::Busy);
  EXPECT_FALSE(std::filesystem::exists(marker())) << "an empty marker would hold every app back for good";
  // The disk takes writes again here, and since the failed attempt left no file behind, another
  // app can claim at once.
  EXPECT_EQ(claim("other", 20), ClaimResult::Claimed);
}

// Both the app and the state must match. Removing a confirmed marker would make the next claim
// find none and start over.
TEST_F(Claim, ReleaseRemovesOnlyThisAppsOwnClaim) {
  put("{\"app_id\":\"other\",\"state\":\"claimed\",\"at\":1,\"click_id\":null}");
  wk::release_claim(dir_.path() / "Tolvik", "kalvora");
  EXPECT_TRUE(std::filesystem::exists(marker()));
  put("{\"app_id\":\"kalvora\",\"state\":\"confirmed\",\"at\":1,\"click_id\":null}");
  wk::release_claim(dir_.path() / "Tolvik", "kalvora");
  EXPECT_TRUE(std::filesystem::exists(marker()));
  put("{\"app_id\":\"kalvora\",\"state\":\"claimed\",\"at\":1,\"click_id\":null}");
  wk::release_claim(dir_.path() / "Tolvik", "kalvora");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

}  // namespace
}  // namespace kvtest
