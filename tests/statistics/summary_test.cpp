// The crash and hang summaries and the installer-name campaign: pure text functions, as tables.
#include <gtest/gtest.h>

#include <string>

#include "shell/statistics/crash_summary.hpp"
#include "shell/statistics/install_campaign.hpp"

namespace kvtest {
namespace {

using tolvik::statistics::number_after;
using tolvik::statistics::parse_install_campaign;
using tolvik::statistics::summarize_crash_entry;

// The quoted path has a colon of its own and must not shift the split between place and message.
// The stack has a line of blanks, which yields no frame, and the backtrace must stay out of it.
const std::string kPanic =
    "2026-05-01 10:00:00Z (1777629600) v1.4.2 panic in thread 'tolvik-sharing' at shell/sharing.cpp:88: "
    "cannot open \"C:/Users/x/sdk/corravine.dll\" for reading\n"
    "restarting hidden\n"
    "stack:\n   0: Kalvora+0x1a2b\n   1: libc.so.6+0x29d90\n  \n   2: 0x7f00aa\n"
    "backtrace:\n   0: tolvik::panic\n---\n";
// The apostrophes in "app's" and "library's" act as a pair of quotes, so the message loses all the
// text between them.
const std::string kExit =
    "2026-05-01 10:00:00Z (1777629600) v1.4.2 unexpected exit (code 2) in thread 'main': the process ended without "
    "the app's own exit; a fatal error in the sharing library's runtime ends it like this (see stderr.log)\n"
    "crash loop: not restarting\nstack:\n   0: Kalvora+0x10\n---\n";
// Here "library's" has the one apostrophe of the message, an open quote, so the text after it is
// cut to the end. There is no stack section, which gives an empty stack.
const std::string kWatcher =
    "2026-05-01 10:00:00Z (1777629600) v0.3.5 unexpected exit (code 0xC0000005) of pid 4242, seen by the watcher: a "
    "fatal error in the sharing library's Go runtime ends the process like this (see stderr.log)\nrestarting "
    "hidden\n---\n";
// Lines end in CR LF, and no CR may remain in the message, action or frames.
const std::string kHang =
    "2026-05-01 10:00:00Z (1777629600) v1.4.2 hang: main thread not responding for 31 s (heartbeat 33 s ago)\r\n"
    "restarting hidden\r\nstack:\r\n   0: libc.so.6+0x91234\r\n---\r\n";

// The number after 0x is plain decimal text, 1000 plus the index, so frame 31 reads "31: 0x1031".
std::string frames(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "  " + std::to_string(i) + ": 0x" + std::to_string(1000 + i) + "\n";
  return out;
}

struct SummaryCase {
  const char* name;
  std::string log;
  std::string kind, where, message, action, stack;
};

TEST(CrashSummary, LastEntryOfEachFormat) {
  // The UTF-8 bytes of one character, which takes the place of quoted text.
  const std::string ellipsis = "\xE2\x80\xA6";
  const SummaryCase cases[] = {
      {"panic", kPanic, "panic", "1.4.2 panic in thread 'tolvik-sharing' at shell/sharing.cpp:88",
       "cannot open \"" + ellipsis + "\" for reading", "restarting hidden",
       "0: Kalvora+0x1a2b | 1: libc.so.6+0x29d90 | 2: 0x7f00aa"},
      {"exit guard", kExit, "unexpected_exit", "1.4.2 unexpected exit (code 2) in thread 'main'",
       "the process ended without the app'" + ellipsis + "'s runtime ends it like this (see stderr.log)",
       "crash loop: not restarting", "0: Kalvora+0x10"},
      {"watcher", kWatcher, "unexpected_exit",
       "0.3.5 unexpected exit (code 0xC0000005) of pid 4242, seen by the watcher",
       "a fatal error in the sharing library'" + ellipsis, "restarting hidden", ""},
      {"hang", kHang, "hang", "1.4.2 hang", "main thread not responding for 31 s (heartbeat 33 s ago)",
       "restarting hidden", "0: libc.so.6+0x91234"},
      {"two entries, the last counts", kPanic + kHang, "hang", "1.4.2 hang",
       "main thread not responding for 31 s (heartbeat 33 s ago)", "restarting hidden", "0: libc.so.6+0x91234"},
      {"empty", "", "other", "", "", "", ""},
      {"an extra terminator", kWatcher + "---\n", "other", "", "", "", ""},
      {"no version", "something: went wrong\n---\n", "other", "something", "went wrong", "", ""},
      {"backquote left open", "x v1 hang: see `here\n---\n", "hang", "1 hang", "see `" + ellipsis, "", ""},
  };
  for (const auto& c : cases) {
    // The last entry counts, even an empty one: an extra terminator after the watcher entry gives
    // "other" with blank fields, not the entry before it.
    auto s = summarize_crash_entry(c.log);
    EXPECT_EQ(
        s.dump(),
        nlohmann::json(
            {{"kind", c.kind}, {"where", c.where}, {"message", c.message}, {"action", c.action}, {"stack", c.stack}})
            .dump())
        << c.name;
  }
}

TEST(CrashSummary, CutsCountCharactersAndStackStopsAt32Frames) {
  // The change from a to b shows where the cut falls: 150 a and 10 b remain, so the limit is 160
  // characters from the front.
  std::string long_message(150, 'a');
  long_message += std::string(150, 'b');
  std::string where = "x v" + std::string(250, 'w');
  std::string umlauts;
  // Each character takes two bytes, so 70 of them are 140 bytes. The cut to 60 characters leaves
  // 120 bytes; a cut by bytes would give another size and could split a character.
  for (int i = 0; i < 70; ++i) umlauts += "\xC3\xA4";
  // Of the 48 frames, 0 to 31 are kept, so the stack ends with frame 31.
  std::string log = where + " hang: " + long_message + "\n" + umlauts + "\nstack:\n" + frames(48) + "---\n";
  auto s = summarize_crash_entry(log);
  EXPECT_EQ(s["where"].get<std::string>(), std::string(200, 'w'));
  EXPECT_EQ(s["message"].get<std::string>(), std::string(150, 'a') + std::string(10, 'b'));
  EXPECT_EQ(s["action"].get<std::string>().size(), 120u);  // 60 two-byte characters
  std::string stack = s["stack"];
  EXPECT_NE(stack.find("31: 0x1031"), std::string::npos);
  EXPECT_EQ(stack.find("32: 0x1032"), std::string::npos);
}

TEST(CrashSummary, InvalidBytesAreReplacedNotFatal) {
  // Neither byte can occur in UTF-8, and each becomes its own replacement character. Left in, they
  // would make the JSON library throw when the summary is dumped.
  auto s = summarize_crash_entry("t v1 panic in thread 'x' at a:1: bad \xff\xfe byte\nrestarting hidden\n---\n");
  EXPECT_EQ(s["kind"], "panic");
  EXPECT_EQ(s["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(NumberAfter, Table) {
  struct Case {
    std::string text, key;
    std::optional<std::uint64_t> want;
  };
  // A plus sign is accepted and a minus is not. The largest 64-bit value still fits, and one more
  // gives no number instead of wrapping to 0. A key without digits after it gives none either.
  const Case cases[] = {
      {"not responding for 31 s", "responding for ", 31},
      {"(heartbeat 33 s ago)", "(heartbeat ", 33},
      {"responding for +7", "responding for ", 7},
      {"responding for -7", "responding for ", std::nullopt},
      {"responding for +", "responding for ", std::nullopt},
      {"responding for x1", "responding for ", std::nullopt},
      {"responding for    ", "responding for ", std::nullopt},
      {"responding for 18446744073709551615", "responding for ", 18446744073709551615ull},
      {"responding for 18446744073709551616", "responding for ", std::nullopt},
      {"nothing here", "responding for ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(number_after(c.text, c.key), c.want) << c.text;
}

TEST(InstallCampaign, Table) {
  using tolvik::Campaign;
  struct Case {
    const char* name;
    std::optional<Campaign> want;
  };
  // A token of 5 characters is too short and one of 17 too long, while 6 and 8 pass. A failed
  // marker does not end the search: after "(c-abcde)" the next one is used, and "(c-(c-abcdef)"
  // starts again at the inner marker. An empty campaign, a second dash, an underscore or a missing
  // bracket makes a marker invalid.
  const Case cases[] = {
      {"Kalvora-Setup (c-AB12CD34-P).exe", Campaign{"ab12cd34", "workink"}},
      {"setup(c-abcdef).exe", Campaign{"abcdef", std::nullopt}},
      {"setup(c-abcdef-summer24).exe", Campaign{"abcdef", "summer24"}},
      {"setup(c-abcde)(c-abcdefgh-x).exe", Campaign{"abcdefgh", "x"}},
      {"setup(c-abcdef-).exe", std::nullopt},
      {"setup(c-abcdef-a-b).exe", std::nullopt},
      {"setup(c-abcdefghijklmnopq).exe", std::nullopt},
      {"setup(c-abcdef-abcdefghijklmnopq).exe", std::nullopt},
      {"setup(c-abc_def).exe", std::nullopt},
      {"setup(c-abcdef", std::nullopt},
      {"setup(c-(c-abcdef).exe", Campaign{"abcdef", std::nullopt}},
      {"setup.exe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_campaign(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace kvtest
