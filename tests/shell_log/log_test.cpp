/*
 * Checks the text and file side of logging: times and dates, the line log, the crash log and the
 * user agent text. Both logs append to a file and move it aside to an ".old.log" name once it has
 * grown past a limit, which is tested before the new text is written. They differ when the folder
 * is missing: the line log drops the line, while the crash log creates the folder. The file tests
 * work in scratch folders, and the tests that change the time zone or the shared log folder set it
 * back.
 */
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/crash/crash_log.hpp"
#include "shell/log/app_log.hpp"
#include "shell/log/clock.hpp"
#include "shell/log/user_agent.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace tolvik;
using kvtest::read_text;
using kvtest::write_text;

TEST(FormatUtcTime, CivilCalendarWithoutTheCLibrary) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  // The second and third rows are the first and last second of a leap day, 86399 apart. Years past
  // 9999 simply grow wider, up to the largest 64-bit value.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {951782400, "2000-02-29 00:00:00Z"},
      {951868799, "2000-02-29 23:59:59Z"},
      {4102444799, "2099-12-31 23:59:59Z"},
      {1772892309, "2026-03-07 14:05:09Z"},
      {253402300799, "9999-12-31 23:59:59Z"},
      {253402300800, "10000-01-01 00:00:00Z"},
      {18446744073709551615ull, "584554051223-11-09 07:00:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_time(c.secs), c.text) << c.secs;
}

TEST(CivilDays, RoundTripAndDateText) {
  // The days reach from 0000-03-01 over the day before the epoch to 9999-12-31; 11016 is
  // 2000-02-29, as 951782400 / 86400 is 11016.
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 20519LL, 2932896LL}) {
    EXPECT_EQ(days_from_civil(civil_from_days(days)), days);
  }
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(format_date({2026, 3, 7}), "2026-03-07");
  EXPECT_EQ(format_date(civil_from_days(days_from_civil({2024, 3, 1}) - 1)), "2024-02-29");
}

TEST(LocalDate, FollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-14", 1);  // POSIX sign: 14 hours east of UTC
  tzset();
  // The moment is 14:05:09 UTC on 7 March; 14 hours later it is 04:05:09 on the 8th.
  EXPECT_EQ(local_date(1772892309), (CivilDate{2026, 3, 8}));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(local_date(1772892309), (CivilDate{2026, 3, 7}));
  EXPECT_EQ(local_date_text().size(), 10u);
  // A variable that was unset is removed again, since an empty TZ is not the same as none.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(NowUnixSecs, IsTheRealTimeClock) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = now_unix_secs();
  EXPECT_GE(now, before);
  // Two seconds of slack for a slow run between the two clock reads.
  EXPECT_LE(now, before + 2);
}

TEST(AppLog, LineFormatAndRotationBoundary) {
  kvtest::ScratchDir dir;
  log_line_at(dir.path(), 17, "ready");
  log_line_at(dir.path(), 18, "two\nlines");
  // A line break inside a message is written as it is, without a second time stamp.
  EXPECT_EQ(read_text(dir / "app.log"), "17 ready\n18 two\nlines\n");

  // Exactly the limit stays; one byte more moves the file aside before the next line.
  write_text(dir / "app.log", std::string(kAppLogRotateBytes, 'x'));
  log_line_at(dir.path(), 19, "a");
  EXPECT_FALSE(fs::exists(dir / "app.old.log"));
  // "19 a" and its line break are 5 bytes. The size is tested before writing, so this line still
  // goes into the full file, and the next call finds it above the limit and moves it.
  EXPECT_EQ(fs::file_size(dir / "app.log"), kAppLogRotateBytes + 5);
  log_line_at(dir.path(), 20, "b");
  EXPECT_EQ(fs::file_size(dir / "app.old.log"), kAppLogRotateBytes + 5);
  EXPECT_EQ(read_text(dir / "app.log"), "20 b\n");
}

// The logs say what the user did and when: only the user may read them.
TEST(AppLog, LogFilesAreCreatedPrivate) {
  kvtest::ScratchDir dir;
  log_line(dir.path(), "line");
  append_log_file(dir.path(), "crash.log", "entry");
  for (const char* name : {"app.log", "crash.log"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
    // The mask keeps only the permission bits, as st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(AppLog, FailuresAreSilentAndTheFolderCellRoutesLines) {
  kvtest::ScratchDir dir;
  log_line(dir / "missing-folder", "dropped");
  EXPECT_FALSE(fs::exists(dir / "missing-folder"));

  clear_app_log_folder();
  // With no folder set, the one-argument form drops the line; it is not kept for later, as the
  // check for "before" shows.
  log_line("before the shell exists");
  set_app_log_folder(dir.path());
  log_line("after");
  std::string text = read_text(dir / "app.log");
  EXPECT_TRUE(text.ends_with(" after\n")) << text;
  EXPECT_EQ(text.find("before"), std::string::npos);
  // The folder setting belongs to the process and not to this test, so later calls would otherwise
  // still aim at this scratch folder.
  clear_app_log_folder();
}

TEST(AppLog, ThreadsNeverMixLinesOrLoseThemAcrossRotations) {
  kvtest::ScratchDir dir;
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own letter, a to h, so a line made of two threads' text can be
      // recognized.
      const std::string body(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log_line_at(dir.path(), 1, body);
    });
  }
  for (auto& th : threads) th.join();
  // 8 x 2000 lines of 106 bytes rotate several times; only the last two files remain, but every
  // line in them must be whole, and together they hold everything written since the last two
  // rotations.
  std::size_t lines = 0;
  for (const char* name : {"app.old.log", "app.log"}) {
    std::istringstream in(read_text(dir / name));
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      // The "1 " in front and 100 letters make 102 characters; getline has taken off the line
      // break.
      ASSERT_EQ(line.size(), 102u) << name;
      ASSERT_EQ(line.substr(0, 2), "1 ");
      // From the third character on, the line may hold only the letter it starts with there.
      ASSERT_EQ(line.find_first_not_of(line[2], 2), std::string::npos);
    }
  }
  const std::size_t per_file = kAppLogRotateBytes / 102 + 1;
  EXPECT_GE(lines, per_file + 1);
  EXPECT_LE(fs::file_size(dir / "app.log"), kAppLogRotateBytes + 102);
  EXPECT_LE(fs::file_size(dir / "app.old.log"), kAppLogRotateBytes + 102);
}

TEST(CrashLog, EntryFrame) {
  EXPECT_EQ(crash_entry(951782400, "0.3.5", "panic in 'main'", {"at src/x.rs:1", "boom"}),
            "2000-02-29 00:00:00Z (951782400) v0.3.5 panic in 'main'\nat src/x.rs:1\nboom\n---\n");
  // Without detail lines the closing "---" follows the header directly, with no empty line
  // between.
  EXPECT_EQ(crash_entry(0, "?", "exit", {}), "1970-01-01 00:00:00Z (0) v? exit\n---\n");
}

TEST(CrashLog, AppendCreatesFoldersAndRotatesAboveTheLimit) {
  kvtest::ScratchDir dir;
  // Neither a nor b exists yet, so the first append has to create both levels.
  const fs::path folder = dir / "a/b";
  append_log_file(folder, "crash.log", "one\n---\n");
  append_log_file(folder, "crash.log", "two\n---\n");
  EXPECT_EQ(read_text(folder / "crash.log"), "one\n---\ntwo\n---\n");

  write_text(folder / "hang.log", std::string(kCrashLogRotateBytes, 'h'));
  append_log_file(folder, "hang.log", "x\n");
  // A file exactly at the limit is not moved; the two bytes added here put it above, and the next
  // append rotates it.
  EXPECT_FALSE(fs::exists(folder / "hang.old.log"));
  append_log_file(folder, "hang.log", "y\n");
  EXPECT_EQ(fs::file_size(folder / "hang.old.log"), kCrashLogRotateBytes + 2);
  EXPECT_EQ(read_text(folder / "hang.log"), "y\n");

  EXPECT_EQ(rotated_log_name("crash.log"), "crash.old.log");
  // Each ".log" in the name is replaced, not just the ending.
  EXPECT_EQ(rotated_log_name("a.log.log"), "a.old.log.old.log");

  write_text(dir / "file", "x");
  append_log_file(dir / "file", "crash.log", "lost\n");  // folder cannot exist: silently nothing
  EXPECT_EQ(read_text(dir / "file"), "x");
}

TEST(UserAgent, IsTheShellsText) {
  // A local type with just a user_agent and one other field: apply_user_agent accepts any such
  // settings type, replaces the text and hands the rest back unchanged, so timeout stays 9.
  struct Settings {
    std::string user_agent;
    int timeout = 5;
  };
  Settings s = apply_user_agent(Settings{"curl", 9});
  EXPECT_EQ(s.user_agent, "tolvik-windows/0.3.5");
  EXPECT_EQ(s.timeout, 9);
}
