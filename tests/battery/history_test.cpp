// history.json: its strict reader, the daily store step and the sample history.
#include <gtest/gtest.h>

#include "app/history.hpp"
#include "tests/battery/support.hpp"

namespace {

using namespace kalvora;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

TEST(HistoryReader, AcceptedAndRefusedForms) {
  const DayReading r{"2026-03-07", 48200, 52400, std::nullopt};
  struct Case {
    std::string text;
    std::optional<std::vector<DayReading>> expected;
  };
  const std::vector<DayReading> one{r};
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

TEST(HistoryReader, WrittenFormReadsBack) {
  const std::vector<DayReading> list{{"2026-03-06", 48300, 52400, 186}, {"2026-03-07", 48200, 52400, std::nullopt}};
  const std::string text = history_to_text(list);
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(parse_history(text), list);
}

class DailyStore : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  std::filesystem::path file = history_path(dir.path());
  std::optional<DayReading> last;
};

TEST_F(DailyStore, AppendsReplacesTheDayAndSkipsUnchanged) {
  EXPECT_EQ(store_daily_reading(file, {"2026-03-07", 48200, 52400, 10}, 1, last), StoreOutcome::Written);
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48100, 52400, 10}, 2, last), StoreOutcome::Written);
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 11}, 3, last), StoreOutcome::Written);
  EXPECT_EQ(read_history(file), (std::vector<DayReading>{{"2026-03-07", 48200, 52400, 10}, {"2026-03-08", 48000, 52400, 11}}));

  // The same values again: the file is not even read (a damaged one would be kept aside).
  const std::string good = kvtest::read_text(file);
  kvtest::write_text(file, "damaged");
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 11}, 4, last), StoreOutcome::Unchanged);
  EXPECT_EQ(kvtest::read_text(file), "damaged");
  kvtest::write_text(file, good);

  // A fresh thread finds the day's values already in the file: nothing is written.
  std::optional<DayReading> fresh;
  const auto before = std::filesystem::last_write_time(file);
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 11}, 5, fresh), StoreOutcome::Unchanged);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_EQ(fresh, (DayReading{"2026-03-08", 48000, 52400, 11}));
}

TEST_F(DailyStore, KeepsTheNewest1200) {
  std::vector<DayReading> list;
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
  EXPECT_FALSE(last);
  std::filesystem::remove_all(dir.path() / "history.tmp");
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 1}, 2, last), StoreOutcome::Written);
  EXPECT_TRUE(read_history(file));
}

TEST_F(DailyStore, UnreadableFileIsLeftAlone) {
  std::filesystem::create_directories(file);  // not a regular file
  EXPECT_EQ(store_daily_reading(file, {"2026-03-08", 48000, 52400, 1}, 1, last), StoreOutcome::NotWritten);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(SampleHistory, DefaultPackAndUnknownCycles) {
  const std::chrono::year_month_day today{year{2026}, month{3}, day{8}};
  BatterySnapshot s;
  s.design_mwh = 52400;
  s.full_mwh = 48200;
  s.cycles = 187;
  auto h = sample_history(today, s);
  ASSERT_EQ(h.size(), 301u);
  EXPECT_EQ(h[0], (DayReading{"2025-05-12", 51614, 52400, 112}));
  EXPECT_EQ(h[1].full_mwh, 51842u);
  EXPECT_EQ(h[1].cycles, 112u);
  EXPECT_EQ(h[300], (DayReading{"2026-03-08", 48240, 52400, 187}));

  s.cycles.reset();
  h = sample_history(today, s);
  EXPECT_EQ(h.front().cycles, 90u);
  EXPECT_EQ(h.back().cycles, 150u);

  EXPECT_TRUE(sample_history(today, std::nullopt).empty());
  s.full_mwh.reset();
  EXPECT_TRUE(sample_history(today, s).empty());
}

}  // namespace
