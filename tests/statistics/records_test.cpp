// The state file's strict reader and writer, the queue file, the id files, the ingest origin
// and the rules of the common properties.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.hpp"
#include "shell/statistics/analytics_service.hpp"
#include "shell/statistics/analytics_state.hpp"
#include "shell/statistics/common_properties.hpp"
#include "shell/statistics/event_queue.hpp"
#include "shell/statistics/uuid_text.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace kvtest {
namespace {

namespace st = tolvik::statistics;
using tolvik::AnalyticsState;
using tolvik::Campaign;

// The reader takes the file whole or not at all: one bad field gives no state instead of a state
// with defaults in its place. Fields that are absent keep their defaults, and unknown keys are
// passed over so that a file with newer fields still loads.
TEST(AnalyticsStateFile, ReaderTable) {
  AnalyticsState only_installed;
  only_installed.installed_at = 1700000000;
  AnalyticsState full;
  full.installed_at = 5;
  full.app_version = "1.2.3";
  full.last_daily = "2026-05-01";
  full.installer_name = "setup(c-abcdef).exe";
  // A campaign may lack its name but not its token; the "campaign without token" row below is
  // refused for that.
  full.campaign = Campaign{"abcdef", std::nullopt};
  full.crash_log_len = 40000;
  full.hang_log_len = 7;
  full.autostart_state = "on";
  full.device_id_sent = "dev";
  full.identified_web = "abcdef";
  struct Case {
    const char* name;
    std::string text;
    std::optional<AnalyticsState> want;
  };
  // The "every field" row takes its text from the writer, so it also proves that what is written
  // reads back equal. The duplicate rows cover both levels, since a check of the outer object
  // alone would miss a repeated token.
  const Case cases[] = {
      {"only installed_at", R"({"installed_at":1700000000})", only_installed},
      {"unknown key beside known ones", R"({"installed_at":1700000000,"future":[1,2]})", only_installed},
      {"byte-order mark", "\xEF\xBB\xBF{\"installed_at\":1700000000}", only_installed},
      {"every field", st::analytics_state_text(full), full},
      {"campaign without token", R"({"campaign":{"campaign":"x"}})", std::nullopt},
      {"duplicate key", R"({"crash_log_len":1,"crash_log_len":2})", std::nullopt},
      {"duplicate key inside campaign", R"({"campaign":{"token":"abcdef","token":"x"}})", std::nullopt},
      {"null version", R"({"app_version":null})", std::nullopt},
      {"null installed_at", R"({"installed_at":null})", std::nullopt},
      {"negative length", R"({"hang_log_len":-1})", std::nullopt},
      {"fractional length", R"({"hang_log_len":1.5})", std::nullopt},
      {"text after the object", R"({"installed_at":1} x)", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(st::parse_analytics_state(c.text), c.want) << c.name;
}

// The keys come in field order, not the sorted order a default nlohmann dump would give. Optional
// fields that are unset are written as null, but an unset version is "", because the reader
// refuses a null app_version.
TEST(AnalyticsStateFile, WritesEveryKeyInFieldOrderWithANullCampaignName) {
  AnalyticsState s;
  s.campaign = Campaign{"abcdef", std::nullopt};
  EXPECT_EQ(st::analytics_state_text(s),
            "{\n  \"installed_at\": 0,\n  \"app_version\": \"\",\n  \"last_daily\": \"\",\n"
            "  \"installer_name\": null,\n  \"campaign\": {\n    \"token\": \"abcdef\",\n    \"campaign\": null\n  },\n"
            "  \"crash_log_len\": 0,\n  \"hang_log_len\": 0,\n  \"autostart_state\": null,\n"
            "  \"device_id_sent\": null,\n  \"identified_web\": null\n}");
}

// Damage is handled at two levels: text that is not one complete array gives an empty queue, while
// a complete array loses just the items that are not event objects.
TEST(QueueFile, KeepsOnlyEventObjectsOfAWholeArrayAndTheNewest1000) {
  // The number is no object and the last item has no "event" key, so one of three items stays.
  auto mixed = st::queue_from_text(R"([1, {"event":"a","uuid":"u1"}, {"no":"event"}])");
  ASSERT_EQ(mixed.events.size(), 1u);
  EXPECT_EQ(mixed.events[0]["uuid"], "u1");
  // Dropping items while loading does not mark the queue as changed; the trimming of 1500 events
  // further down expects the same.
  EXPECT_FALSE(mixed.changed);
  // A trailing comma spoils the whole array, so the two good events before it are not rescued.
  EXPECT_TRUE(st::queue_from_text(R"([{"event":"a"}, {"event":"b"},])").events.empty());
  EXPECT_TRUE(st::queue_from_text(R"([{"event":"a"}] [])").events.empty());
  EXPECT_TRUE(st::queue_from_text(R"({"event":"a"})").events.empty());
  // The brackets balance and the text is well-formed JSON, so it is the depth of 100,000 that
  // empties the queue. It must be refused without exhausting the stack.
  EXPECT_TRUE(
      st::queue_from_text("[{\"event\":\"a\",\"p\":" + std::string(100000, '[') + std::string(100000, ']') + "}]")
          .events.empty());

  nlohmann::json big = nlohmann::json::array();
  // Each pair list becomes an object. Of n = 0 to 1499 the first 500 are dropped, so the front is
  // 500 and the back 1499.
  for (int i = 0; i < 1500; ++i) big.push_back({{"event", "e"}, {"n", i}});
  auto q = st::queue_from_text(big.dump());
  ASSERT_EQ(q.events.size(), 1000u);
  EXPECT_EQ(q.events.front()["n"], 500);
  EXPECT_EQ(q.events.back()["n"], 1499);
  EXPECT_FALSE(q.changed);
  EXPECT_EQ(st::queue_text(st::EventQueue{}), "[]");
}

// An accepted id is returned with its case, braces or urn prefix intact. Rewriting it to one form
// would change the id an existing install reports.
TEST(IdFiles, AcceptedFormsAreKeptAsWritten) {
  const char* valid[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                         "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                         "  0f8fad5b-d9cb-469f-a165-70867728950e\n"};
  for (const char* text : valid) {
    auto id = st::valid_id_text(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, std::string(plat::trim_white_space(text))) << text;
  }
  // In order: nothing, no UUID at all, a last group one digit short, braces around the form
  // without hyphens, and an underscore where a hyphen belongs.
  for (const char* text : {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950",
                           "{0f8fad5bd9cb469fa16570867728950e}", "0f8fad5b-d9cb-469f-a165_70867728950e"})
    EXPECT_FALSE(st::valid_id_text(text)) << text;
  std::string fresh = st::new_uuid_v4();
  EXPECT_TRUE(st::is_uuid_text(fresh));
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, which is where a UUID carries its
  // version.
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(fresh, st::new_uuid_v4());
}

// The second part of the result tells whether the id was made just now. A missing file and one
// with unusable text are treated alike.
TEST(IdFiles, AMissingOrInvalidIdIsReplacedAndWritten) {
  ScratchDir dir;
  // "sub" does not exist yet, so the call has to create the folder as well as the file.
  auto [made, was_new] = st::load_or_create_id(dir / "sub/machine-id", true);
  EXPECT_TRUE(was_new);
  EXPECT_EQ(read_text(dir / "sub/machine-id"), made);
  auto [again, new_again] = st::load_or_create_id(dir / "sub/machine-id", true);
  EXPECT_FALSE(new_again);
  EXPECT_EQ(again, made);
  write_text(dir / "install-id", "garbage");
  EXPECT_TRUE(st::load_or_create_id(dir / "install-id", false).second);
  EXPECT_TRUE(st::is_uuid_text(read_text(dir / "install-id")));
}

TEST(IngestOrigin, BareHostsAreHttpsAndPlainHttpOnlyForLoopback) {
  struct Case {
    const char* setting;
    std::optional<std::string> want;
  };
  // Outer spaces and trailing slashes are removed, and a bare host gets https even when it is
  // loopback. The host is judged whole: 127.0.0.1.example.com merely begins like a loopback
  // address and is refused over http. User names and queries are refused too, since the result
  // must be a plain origin.
  const Case cases[] = {
      {"eu.i.posthog.com", "https://eu.i.posthog.com"},
      {"  eu.i.posthog.com/ ", "https://eu.i.posthog.com"},
      {"https://eu.i.posthog.com//", "https://eu.i.posthog.com"},
      {"https://127.0.0.1:47801", "https://127.0.0.1:47801"},
      {"127.0.0.1:47801", "https://127.0.0.1:47801"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://localhost:8000/", "http://localhost:8000"},
      {"http://[::1]:8000", "http://[::1]:8000"},
      {"http://eu.i.posthog.com", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"ftp://eu.i.posthog.com", std::nullopt},
      {"https://user@eu.i.posthog.com", std::nullopt},
      {"https://eu.i.posthog.com/?x=1", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(st::resolve_ingest_origin(c.setting), c.want) << c.setting;
}

TEST(CommonProperties, Rules) {
  EXPECT_STREQ(st::arch_text(0), "x86");
  EXPECT_STREQ(st::arch_text(9), "x64");
  EXPECT_STREQ(st::arch_text(12), "arm64");
  // A code without a name of its own gives "other" instead of an error.
  EXPECT_STREQ(st::arch_text(5), "other");
  // Sizes are rounded to the nearest GiB, not cut off: one byte less than 8 GiB is 8, 7.4 is 7 and
  // 7.5 is 8.
  EXPECT_EQ(st::ram_total_gb(8589934591ull), 8u);
  EXPECT_EQ(st::ram_total_gb(static_cast<std::uint64_t>(7.4 * (1ull << 30))), 7u);
  EXPECT_EQ(st::ram_total_gb(static_cast<std::uint64_t>(7.5 * (1ull << 30))), 8u);

  plat::battery::RawPowerStatus status;
  EXPECT_EQ(st::has_battery(status), std::nullopt);  // the call failed
  status.ok = true;
  status.battery_flag = 128;
  // An empty optional does not equal false, so this tells a known absence of a battery from the
  // unknown results before and after it.
  EXPECT_EQ(st::has_battery(status), false);
  status.battery_flag = 8;
  EXPECT_EQ(st::has_battery(status), true);
  status.battery_flag = 255;
  EXPECT_EQ(st::has_battery(status), std::nullopt);

  // The codeset after the dot and the modifier after the @ are cut, and the underscore becomes a
  // hyphen. "C" and "POSIX" name no language, so they give no tag.
  EXPECT_EQ(st::locale_tag("de_DE.UTF-8@euro"), "de-DE");
  EXPECT_EQ(st::locale_tag("C.UTF-8"), std::nullopt);
  EXPECT_EQ(st::locale_tag("POSIX"), std::nullopt);
}

TEST(CommonProperties, UtcOffsetThroughTheDayDifference) {
  // Takes calendar numbers and converts them, as std::tm counts years from 1900 and months from 0.
  // tm_yday stays 0, so the day difference has to come from year, month and day.
  auto tm_of = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
  };
  // Kathmandu, Kolkata, St. John's; a local date a day ahead; a second passing between readings.
  EXPECT_EQ(st::utc_offset_minutes(tm_of(2026, 1, 1, 5, 45, 0), tm_of(2026, 1, 1, 0, 0, 0)), 345);
  EXPECT_EQ(st::utc_offset_minutes(tm_of(2026, 1, 1, 5, 30, 0), tm_of(2026, 1, 1, 0, 0, 0)), 330);
  // Local time is a day and a year behind: 20:30 is 1230 minutes, less 1440 for the day, which
  // gives -210.
  EXPECT_EQ(st::utc_offset_minutes(tm_of(2025, 12, 31, 20, 30, 0), tm_of(2026, 1, 1, 0, 0, 0)), -210);
  // Local time is a day ahead: 180 + 1440 - 1380 = 240.
  EXPECT_EQ(st::utc_offset_minutes(tm_of(2026, 1, 1, 3, 0, 0), tm_of(2025, 12, 31, 23, 0, 0)), 240);
  // The gap is 344 minutes and 59 seconds; cutting off the seconds would give 344, so the result
  // is rounded.
  EXPECT_EQ(st::utc_offset_minutes(tm_of(2026, 1, 1, 5, 45, 0), tm_of(2026, 1, 1, 0, 0, 1)), 345);
}

// Compares the complete dump, so a key added, renamed or lost fails the test. Some values go out
// under two keys, such as os_version and $os_version, and the Linux release and edition use the
// windows_ keys.
TEST(CommonProperties, LinuxFactsUnderTheirKeys) {
  st::SystemFacts sys;
  sys.os_version = "12";
  sys.os_build = "6.1.0-18-amd64";
  sys.release = "bookworm";
  sys.edition = "debian";
  sys.arch_code = 9;
  sys.locale = "de-DE";
  sys.time_zone = "Europe/Berlin";
  sys.utc_offset_min = 60;
  sys.ram_bytes = 16ull << 30;
  sys.has_battery = true;
  AnalyticsState state;
  state.device_id_sent = "dev-1";
  // With a token but no name, install_campaign is present as null; with no campaign, as in the
  // bare case below, install_token is left out.
  state.campaign = Campaign{"abcdef", std::nullopt};
  auto p = st::build_common_properties(sys, {"kalvora", "1.4.2", "mid", true}, state);
  EXPECT_EQ(p.dump(),
            R"({"$app_name":"kalvora","$app_version":"1.4.2","$lib":"tolvik-windows","$lib_version":"0.3.5",)"
            R"("$locale":"de-DE","$os":"Linux","$os_version":"12","app_id":"kalvora","app_version":"1.4.2",)"
            R"("arch":"x64","has_battery":true,"install_campaign":null,"install_token":"abcdef",)"
            R"("launched_from_autostart":true,"locale":"de-DE","machine_id":"mid","os_build":"6.1.0-18-amd64",)"
            R"("os_version":"12","ram_total_gb":16,"timezone":"Europe/Berlin","tolvik_device_id":"dev-1",)"
            R"("utc_offset_min":60,"windows_edition":"debian","windows_release":"bookworm"})");
  // Facts that could not be read are mostly left out, but has_battery stays as null and arch as
  // "other".
  auto bare = st::build_common_properties(st::SystemFacts{}, {"kalvora", "1.4.2", "mid", false}, AnalyticsState{});
  EXPECT_FALSE(bare.contains("os_version"));
  EXPECT_FALSE(bare.contains("ram_total_gb"));
  EXPECT_FALSE(bare.contains("install_token"));
  EXPECT_TRUE(bare["has_battery"].is_null());
  EXPECT_EQ(bare["arch"], "other");
}

}  // namespace
}  // namespace kvtest
