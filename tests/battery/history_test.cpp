// history.json: its strict reader, the daily store step and the sample history.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/history.hpp"
#include "tests/battery/support.hpp"

namespace {

using namespace kalvora;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// A result of nullopt means the whole text was refused, which differs from the empty list that
// "[]" gives. The comparison covers every field, so a reading with cycles 7 and one with unknown
// cycles are not equal.
TEST(HistoryReader, AcceptedAndRefusedForms) {
  const DayReading r{"2026-03-07", 48200, 52400, std::nullopt};
  struct Case {
    std::string text;
    std::optional<std::vector<DayReading>> expected;
  };
  const std::vector<DayReading> one{r};
  // An element may be an object or a four-place array of date, full, design and cycles. The object
  // may reorder its keys, carry an extra one such as "note" and leave out cycles, while the array
  // must spell out its null: three places are refused. A leading byte order mark is skipped. A
  // repeated key is refused even with equal values, 48200.0 is refused because it is written as a
  // fraction, and 4294967296 is one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"[]", std::vector<DayReading>{}},
      {"\xEF\xBB\xBF[{\"date\":\"2026-03-07\",\"fullMwh\":48200,\"designMwh\":52400,\"cycles\":null}]", one},
      {R"([["2026-03-07",48200,52400,null]])", one},
      {R"( [{"designMwh":52400,"note":"x","fullMwh":48200,"date":"2026-03-07"}] )", one},
      {R"([{"date":"2026-03-07","fullMwh":48200,"designMwh":52400,"cycles":7}])",
       std::vector<DayReading>{{"2026-03-07", 48200, 52400, 7}}},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {R"([["2026-03-07",48200,52400]])", std::nullopt},
      {R"([{"date":"2026-03-07","designMwh":52400}])", std::nullopt},
      {R"([{"date":"2026-03-07","fullMwh":48200,"fullMwh":48200,"designMwh":52400}])", std::nullopt},
      {R"([{"date":"2026-03-07","fullMwh":48200,"designMwh":52400,"cycles":4294967296}])", std::nullopt},
      {R"([{"date":"2026-03-07","fullMwh":48200.0,"designMwh":52400}])", std::nullopt},
      {R"([{"date":"2026-03-07","fullMwh":-1,"designMwh":52400}])", std::nullopt},
      {R"([{"date":"2026-03-07","fullMwh":"48200","designMwh":52400}])", std::nullopt},
      {R"([{"date":7,"fullMwh":48200,"designMwh":52400}])", std::nullopt},
      {R"([] x)", std::nullopt},
      // One bad element spoils the whole file.
      {R"([["2026-03-06",1,2,null],{"date":"2026-03-07"}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_history(c.text), c.expected) << c.text;
}

// One reading has a cycle count and the other has none, so the round trip shows that an unknown
// count comes back as unknown and not as 0. The text must end at the closing bracket, with no
// newline after it.
TEST(HistoryReader, WrittenFormReadsBack) {
  const std::vector<DayReading> list{{"2026-03-06", 48300, 52400, 186}, {"2026-03-07", 48200, 52400, std::nullopt}};
  const std::string text = history_to_text(list);
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(parse_history(text), list);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and
// nothing remembered in last.
class DailyStore : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  // Built from dir, so it must stay declared below it: members are initialised in the order of
  // their declaration.
  std::filesystem::path file = history_path(dir.path());
  // The caller's memory between calls. The store step compares a new reading with it before
  // touching the file, and fills it once the reading is known to be stored.
  std::optional<DayReading> last;
};

TEST_F(DailyStore, AppendsReplacesTheDayAndSkipsUnchanged) {
  EXPECT_EQ(store_daily_reading(file, {"2026-03-07", 48200, 52400, 10}, 1, last), StoreOutcome::Written);
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48100, 52400, 10}, 2, last), StoreOutcome::Written);
  // Same date as the newest entry but other values: the entry is replaced, so two readings remain
  // and not three.
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 11}, 3, last), StoreOutcome::Written);
  EXPECT_EQ(read_history(file),
            (std::vector<DayReading>{{"2026-03-07", 48200, 52400, 10}, {"2026-03-08", 48000, 52400, 11}}));

  // The same values again: the file is not even read (a damaged one would be kept aside).
  const std::string good = kvtest::read_text(file);
  // Text that does not parse works as a tripwire: had the step read the file, it would have moved
  // it aside and written a new one.
  kvtest::write_text(file, "damaged");
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 11}, 4, last), StoreOutcome::Unchanged);
  EXPECT_EQ(kvtest::read_text(file), "damaged");
  // The good text has to be back before the next step, which does read the file.
  kvtest::write_text(file, good);

  // A fresh thread finds the day's values already in the file: nothing is written.
  std::optional<DayReading> fresh;
  const auto before = std::filesystem::last_write_time(file);
  // With nothing remembered the step must read the file. It finds the equal entry, leaves the
  // file's time stamp alone and still fills fresh, so the following call could be answered from
  // memory.
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 11}, 5, fresh), StoreOutcome::Unchanged);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_EQ(fresh, (DayReading{"2026-03-08", 48000, 52400, 11}));
}

TEST_F(DailyStore, KeepsTheNewest1200) {
  std::vector<DayReading> list;
  // The dates run from d1000 to d2199 and are plain text, compared as such. "new" sorts after
  // them, so it becomes entry 1201 and the oldest, d1000, drops out, which leaves d1001 in front.
  for (int i = 0; i < 1200; ++i) list.push_back({"d" + std::to_string(1000 + i), 1, 2, std::nullopt});
  kvtest::write_text(file, history_to_text(list));
  EXPECT_EQ(store_daily_reading(file, {"new", 3, 4, std::nullopt}, 1, last), StoreOutcome::Written);
  auto read = read_history(file);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1200u);
  EXPECT_EQ(read->front().date, "d1001");
  EXPECT_EQ(read->back().date, "new");
}

TEST_F(DailyStore, DamagedFileIsKeptAsideBeforeANewOne) {
  // The first element is valid by itself, yet it is not rescued: the new history holds just the
  // reading being stored, and the old text survives only in the copy, whose name carries the time
  // passed to the call.
  const std::string damaged = R"([["2026-03-06",48300,52400,null],{"date":"2026-03-07"}])";
  kvtest::write_text(file, damaged);
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 1}, 1773000000, last), StoreOutcome::Written);
  EXPECT_EQ(kvtest::read_text(dir.path() / "history.corrupt-1773000000.json"), damaged);
  EXPECT_EQ(read_history(file), (std::vector<DayReading>{{"2026-03-08", 48000, 52400, 1}}));
}

TEST_F(DailyStore, FailedWriteIsTriedAgain) {
  // A folder where the file's temporary copy would go makes the write fail.
  std::filesystem::create_directories(dir.path() / "history.tmp" / "x");
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 1}, 1, last), StoreOutcome::NotWritten);
  // If a failed write filled last, the retry below with the same values would count as unchanged
  // and the day would never reach the file.
  EXPECT_FALSE(last);
  std::filesystem::remove_all(dir.path() / "history.tmp");
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 1}, 2, last), StoreOutcome::Written);
  EXPECT_TRUE(read_history(file));
}

TEST_F(DailyStore, ABackwardsDateGoesInDateOrder) {
  // These two readings are the ground for the steps below, so a failure here ends the test.
  ASSERT_EQ(store_daily_reading(file, {"2026-03-06", 1, 9, 1}, 1, last), StoreOutcome::Written);
  ASSERT_EQ(store_daily_reading(file, {"2026-03-09", 2, 9, 1}, 2, last), StoreOutcome::Written);
  // The clock went back a day and then some: each reading takes its own date's place.
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 3, 9, 1}, 3, last), StoreOutcome::Written);
  // From 06, 08, 09 the value for the 6th changes from 1 to 4 in place; the reading for the 1st
  // then goes in front of it.
  EXPECT_EQ(store_daily_reading(file, {"2026-03-06", 4, 9, 1}, 4, last), StoreOutcome::Written);
  EXPECT_EQ(store_daily_reading(file, {"2026-03-01", 5, 9, 1}, 5, last), StoreOutcome::Written);
  std::optional<DayReading> fresh;
  // The matching entry is third of four, so the check for unchanged values must look up the
  // reading's own date and not just the last entry.
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 3, 9, 1}, 6, fresh), StoreOutcome::Unchanged);
  EXPECT_EQ(read_history(file),
            (std::vector<DayReading>{
                {"2026-03-01", 5, 9, 1}, {"2026-03-06", 4, 9, 1}, {"2026-03-08", 3, 9, 1}, {"2026-03-09", 2, 9, 1}}));
}

// Whatever stands at the path and can never be read is kept aside, logged, and a new history
// starts; an earlier copy of the same second stays.
TEST_F(DailyStore, AFileThatCannotBeUsedIsKeptAside) {
  struct Case {
    const char* what;
    // Takes the path as an argument because each case is set up in a folder of its own.
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;
  };
  // The 17 MiB text is valid JSON, an empty list padded with spaces, so its size alone gets it
  // refused. Opening a FIFO to read can block until a writer comes, and /dev/zero never ends, so
  // the kind of file has to be known before reading its content.
  const Case cases[] = {
      {"17 MiB", [](const auto& p) { kvtest::write_text(p, "[" + std::string(17 << 20, ' ') + "]"); },
       "file too large"},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const auto& p) { std::filesystem::create_directories(p / "x"); }, "is a folder"},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    kvtest::TempDir d;
    const auto path = history_path(d.path());
    const auto earlier = d.path() / "history.corrupt-1773000000.json";
    // Takes the name that the copy would get at this second, which forces the step to choose the
    // one ending in -2.
    kvtest::write_text(earlier, "an earlier copy");
    c.make(path);
    std::optional<DayReading> stored;
    std::vector<std::string> lines;
    EXPECT_EQ(store_daily_reading(path, {"2026-03-08", 48000, 52400, 1}, 1773000000, stored,
                                  [&](const std::string& l) { lines.push_back(l); }),
              StoreOutcome::Written)
        << c.what;
    EXPECT_EQ(read_history(path), (std::vector<DayReading>{{"2026-03-08", 48000, 52400, 1}})) << c.what;
    EXPECT_EQ(kvtest::read_text(earlier), "an earlier copy") << c.what;
    // symlink_status looks at the entry itself, so in the last case it is the moved link that
    // counts and not the device behind it.
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::symlink_status(d.path() / "history.corrupt-1773000000-2.json")))
        << c.what;
    // Stops the test when there is no line, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("kept as history.corrupt-1773000000-2.json"), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(std::filesystem::exists("/dev/zero"));
}

TEST_F(DailyStore, APassingReadErrorLeavesTheFileAlone) {
  // A data folder path that runs through a regular file cannot be opened (ENOTDIR).
  kvtest::write_text(dir.path() / "data", "not a folder");
  std::vector<std::string> lines;
  EXPECT_EQ(store_daily_reading(history_path(dir.path() / "data"), {"2026-03-08", 48000, 52400, 1}, 1, last,
                                [&](const std::string& l) { lines.push_back(l); }),
            StoreOutcome::NotWritten);
  EXPECT_EQ(kvtest::read_text(dir.path() / "data"), "not a folder");
  EXPECT_FALSE(last);
  // Root may read a file whatever its mode bits say, so this part proves something only for an
  // ordinary user.
  if (::geteuid() != 0) {
    kvtest::write_text(file, "[]");
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 1}, 1, last), StoreOutcome::NotWritten);
    ::chmod(file.c_str(), 0600);
    // The mode is restored first, as the test itself could not read the file otherwise.
    EXPECT_EQ(kvtest::read_text(file), "[]");
  }
  // Only the first call was given a log callback, so these lines tell of the path through a
  // regular file.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("cannot be read now ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("; left as it is"), std::string::npos) << lines[0];
}

TEST(SampleHistory, DefaultPackAndUnknownCycles) {
  const std::chrono::year_month_day today{year{2026}, month{3}, day{8}};
  BatterySnapshot s;
  s.design_mwh = 52400;
  s.full_mwh = 48200;
  s.cycles = 187;
  auto h = sample_history(today, s);
  // Today and the 300 days before it: 2025-05-12 is 300 days before 2026-03-08.
  ASSERT_EQ(h.size(), 301u);
  EXPECT_EQ(h[0], (DayReading{"2025-05-12", 51614, 52400, 112}));
  // Higher than the day before (51614), so the series wobbles and does not fall steadily. Its last
  // value, 48240, is likewise near the snapshot's 48200 but not equal to it.
  EXPECT_EQ(h[1].full_mwh, 51842u);
  EXPECT_EQ(h[1].cycles, 112u);
  EXPECT_EQ(h[300], (DayReading{"2026-03-08", 48240, 52400, 187}));

  s.cycles.reset();
  h = sample_history(today, s);
  // Without a known count the series ends at 150 and starts at 90, which is 60% of it; above, 112
  // is 60% of 187 (112.2) without the fraction.
  EXPECT_EQ(h.front().cycles, 90u);
  EXPECT_EQ(h.back().cycles, 150u);

  EXPECT_TRUE(sample_history(today, std::nullopt).empty());
  // Design capacity alone is not enough: without a full capacity there is no sample at all.
  s.full_mwh.reset();
  EXPECT_TRUE(sample_history(today, s).empty());
}

}  // namespace
