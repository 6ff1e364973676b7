// The battery report: reading the XML, condensing it, storing it, and running the report
// program with its time limit and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "app/battery_report.hpp"
#include "app/child_process.hpp"
#include "platform/battery/report_xml.hpp"
#include "platform/battery/sysfs_battery.hpp"
#include "tests/battery/support.hpp"

namespace {

using namespace kalvora;
using namespace std::chrono_literals;

// Follows a battery report from raw bytes to the stored file. The reading tests pass text through
// decode_report_bytes and condense_report_text, which yields either a report or the key of an
// error message. The ReportRun tests call build_battery_report with a ReportEnv whose program is a
// small shell script, so that exit codes, bad output and a hang can be staged; there the error is
// already English text. The last tests close the circle with the XML writer and the built report
// program.
std::string fixture(const std::string& name) {
  return kvtest::read_text(std::filesystem::path(KV_BATTERY_FIXTURES) / "reports" / name);
}

// Decoding comes first, so fixtures in UTF-8 and UTF-16 reach the parser as the same kind of text.
CondenseResult condense_file(const std::string& name) {
  return condense_report_text(decode_report_bytes(fixture(name)));
}

TEST(ReportReading, SumsBatteriesAndKeepsTheLastEntryOfEachMonth) {
  auto r = condense_file("basic.xml");
  ASSERT_TRUE(r.report) << r.error_key;
  EXPECT_EQ(r.report->batteries, 2u);  // the one outside Batteries is not counted
  EXPECT_EQ(r.report->design_mwh, 74000u);
  EXPECT_EQ(r.report->full_mwh, 65000u);
  EXPECT_EQ(r.report->cycles, 300u);  // the battery without a count adds 0
  // A point carries the first day of its month as its date, whatever day the entry itself had, and
  // the points run from oldest to newest.
  EXPECT_EQ(r.report->points,
            (std::vector<ReportPoint>{
                {"2023-12-01", 71000, 74000}, {"2024-01-01", 69000, 74000}, {"2024-02-01", 68000, 74000}}));
}

TEST(ReportReading, RealisticReportInUtf8AndUtf16) {
  // Both encodings have to give the same figures, so one set of expectations serves both files.
  for (const char* name : {"realistic.xml", "utf16le.xml"}) {
    auto r = condense_file(name);
    ASSERT_TRUE(r.report) << name << ": " << r.error_key;
    // RuntimeEstimates' FullChargeCapacity and DesignCapacity are not battery values.
    EXPECT_EQ(r.report->batteries, 1u) << name;
    EXPECT_EQ(r.report->design_mwh, 52400u) << name;
    EXPECT_EQ(r.report->full_mwh, 48200u) << name;
    EXPECT_EQ(r.report->cycles, 187u) << name;
    EXPECT_EQ(r.report->points,
              (std::vector<ReportPoint>{
                  {"2026-01-01", 48900, 52400}, {"2026-02-01", 48500, 52400}, {"2026-03-01", 48200, 52400}}))
        << name;
  }
}

TEST(ReportReading, RefusedTexts) {
  EXPECT_EQ(condense_file("doctype.xml").error_key, "app.error.reportUnreadable");
  EXPECT_EQ(condense_file("malformed.xml").error_key, "app.error.reportUnreadable");
  EXPECT_EQ(condense_file("empty.xml").error_key, "app.error.reportUnreadable");
  // Well-formed XML without a battery or a history entry gets a key of its own, apart from text
  // that can't be parsed.
  EXPECT_EQ(condense_report_text("<BatteryReport><Batteries/></BatteryReport>").error_key,
            "app.error.noBatteryInReport");
  // An entity that is not declared is an error, never a lookup.
  EXPECT_EQ(condense_report_text("<a>&ext;</a>").error_key, "app.error.reportUnreadable");
  // A declaration after comments and instructions is refused too; a comment that only names one is
  // no declaration.
  EXPECT_EQ(condense_report_text("<!-- c --><?pi x?>\n<!DOCTYPE a [<!ENTITY e \"5\">]><a>&e;</a>").error_key,
            "app.error.reportUnreadable");
  // The history entry is there so that the text yields a report: without it, the result would be
  // an error even if the comment were read correctly.
  const char* named =
      "<!-- <!DOCTYPE a> --><R><HistoryEntry StartDate='2025-06-01' FullChargeCapacity='5' "
      "DesignCapacity='6'/></R>";
  EXPECT_TRUE(condense_report_text(named).report);
}

// Names match without regard to case, and the first match decides the field even when its value is
// unusable; a later element of the same name is not tried.
TEST(ReportReading, FieldsAreTheFirstOfTheirNameInAnyCase) {
  // A child element counts with the text of its first node: a comment first makes it unusable,
  // and then the next name is not the same name again.
  auto r = condense_report_text(
      "<R><Batteries><Battery><designcapacity><!--x-->5</designcapacity><DesignCapacity>9</DesignCapacity>"
      "<FULLCHARGECAPACITY><![CDATA[7]]></FULLCHARGECAPACITY><CycleCount>&#51;</CycleCount></Battery></Batteries>"
      "<HistoryEntry><LocalStartDate>n/a</LocalStartDate><StartDate>2025-06-01</StartDate>"
      "<FullChargeCapacity>5</FullChargeCapacity><DesignCapacity>6</DesignCapacity></HistoryEntry>"
      "<HistoryEntry FullChargeCapacity='8' DesignCapacity='9'><StartDate>2025-07-02</StartDate>"
      "<HistoryEntry StartDate='2025-07-01' FullChargeCapacity='1' DesignCapacity='2'/></HistoryEntry></R>");
  ASSERT_TRUE(r.report) << r.error_key;
  // The lower-case designcapacity claims the field, but its first node is a comment, so the value
  // stays empty and the 9 that follows is ignored.
  EXPECT_EQ(r.report->design_mwh, std::nullopt);
  EXPECT_EQ(r.report->full_mwh, 7u);
  // The character reference &#51; is the digit 3, so references are resolved before the number is
  // read.
  EXPECT_EQ(r.report->cycles, 3u);
  // The entry nested in another comes later in the document, though it closes first.
  EXPECT_EQ(r.report->points, (std::vector<ReportPoint>{{"2025-07-01", 1, 2}}));
}

TEST(ReportReading, DecodingKeepsValidTextAndReplacesTheRest) {
  const std::string ascii(100, 'a');
  EXPECT_EQ(decode_report_bytes(ascii + "\xC3\xA9" + ascii), ascii + "\xC3\xA9" + ascii);
  // The lone FF and the cut-off sequence E2 82 at the end each become one replacement character,
  // so an incomplete sequence counts once, not once per byte.
  EXPECT_EQ(decode_report_bytes(ascii + "\xFF" + ascii + "\xE2\x82"), ascii + "\xEF\xBF\xBD" + ascii + "\xEF\xBF\xBD");
  // The byte order mark is dropped, not passed on as a character in front of the first tag.
  EXPECT_EQ(decode_report_bytes("\xEF\xBB\xBF<a/>"), "<a/>");
}

// Either part alone is enough for a report. A figure that no battery supplied stays empty instead
// of turning into 0, while the battery count itself is 0.
TEST(ReportReading, BatteriesWithoutHistoryAndHistoryWithoutBatteries) {
  auto a = condense_report_text("<R><Batteries><Battery><DesignCapacity>1</DesignCapacity></Battery></Batteries></R>");
  ASSERT_TRUE(a.report);
  EXPECT_TRUE(a.report->points.empty());
  EXPECT_EQ(a.report->full_mwh, std::nullopt);
  EXPECT_EQ(a.report->cycles, std::nullopt);
  auto b = condense_report_text(
      R"(<R><HistoryEntry StartDate="2025-06-01" FullChargeCapacity="5" DesignCapacity="6"/></R>)");
  ASSERT_TRUE(b.report);
  EXPECT_EQ(b.report->batteries, 0u);
  EXPECT_EQ(b.report->design_mwh, std::nullopt);
  EXPECT_EQ(b.report->points.size(), 1u);
}

TEST(ReportReading, ThirtyMonthsGiveTheLatest24) {
  std::string xml = "<R><History>";
  // Month m = 29 is June 2024 and m = 0 is January 2022, with 40000 + m as the capacity. The
  // latest 24 are m = 6 to 29, so the oldest point kept is July 2022 with 40006, although the file
  // lists the newest first.
  for (int m = 29; m >= 0; --m) {  // newest first in the file
    const int y = 2022 + m / 12, mo = m % 12 + 1;
    xml +=
        fmt::format(R"(<HistoryEntry LocalStartDate="{:04}-{:02}-15" FullChargeCapacity="{}" DesignCapacity="50000"/>)",
                    y, mo, 40000 + m);
  }
  xml += "</History></R>";
  auto r = condense_report_text(xml);
  ASSERT_TRUE(r.report);
  ASSERT_EQ(r.report->points.size(), 24u);
  EXPECT_EQ(r.report->points.front().date, "2022-07-01");
  EXPECT_EQ(r.report->points.front().full_mwh, 40006u);
  EXPECT_EQ(r.report->points.back().date, "2024-06-01");
}

TEST(ReportReading, CapacityTextsAndDecoding) {
  // Spaces around the number and a leading plus are accepted.
  EXPECT_EQ(parse_capacity(" +48200 "), 48200u);
  EXPECT_EQ(parse_capacity("4294967294"), 4294967294u);
  // 0 and 4294967295 are refused although both fit in 32 bits, so the largest capacity accepted is
  // 4294967294. The last text is too long for 64 bits and must be refused rather than wrap.
  for (const char* bad : {"0", "4294967295", "-5", "+", "", "1.5", "12a", "99999999999999999999999"}) {
    EXPECT_EQ(parse_capacity(bad), std::nullopt) << bad;
  }
  // The length is passed because the bytes contain zeros. FE FF marks big-endian UTF-16: 0041 is
  // A, the pair D83D DE00 is the single character U+1F600, and the odd ninth byte is dropped.
  EXPECT_EQ(decode_report_bytes(std::string("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00\x00", 9)), "A\xF0\x9F\x98\x80");
  // Little-endian this time. D800 is half of a surrogate pair with no partner, so it is replaced,
  // and the A after it survives. The expected text is split in two because an A directly after
  // \xBF would be read as part of the hex escape.
  EXPECT_EQ(decode_report_bytes(std::string("\xFF\xFE\x00\xD8\x41\x00", 6)),
            "\xEF\xBF\xBD"
            "A");
  // C3 announces a second byte, but the bracket can't be one: only C3 is replaced and the bracket
  // is kept.
  EXPECT_EQ(decode_report_bytes("\xEF\xBB\xBFok\xC3("), "ok\xEF\xBF\xBD(");
  // Many large cycle counts do not wrap around.
  std::string many = "<R><Batteries>";
  // Three times 4294967294 is 12884901882, more than 32 bits hold, so the sum stops at 4294967295.
  for (int i = 0; i < 3; ++i) many += "<Battery><CycleCount>4294967294</CycleCount></Battery>";
  many += "</Batteries></R>";
  EXPECT_EQ(condense_report_text(many).report->cycles, 4294967295u);
}

TEST(ReportJson, StoredFormsReadBack) {
  Report r{1773000000, 2, 74000, std::nullopt, 300, {{"2024-01-01", 69000, 74000}}};
  EXPECT_EQ(report_to_json(r), R"({"createdAt":1773000000,"batteries":2,"designMwh":74000,"fullMwh":null,"cycles":300,)"
                               R"("points":[{"date":"2024-01-01","fullMwh":69000,"designMwh":74000}]})");
  // The indented form that is written to disk must read back as an equal report, the missing full
  // capacity included.
  EXPECT_EQ(parse_report_json(report_to_pretty(r)), r);
  Report empty{5, 1, std::nullopt, std::nullopt, std::nullopt, {}};
  EXPECT_NE(report_to_pretty(empty).find("\"points\": []"), std::string::npos);
  // Capacities and cycles may be left out and then read as empty; the points may not, as the
  // refusal further down shows.
  EXPECT_EQ(parse_report_json(R"({"createdAt":5,"batteries":1,"points":[]})"), empty);
  // The positional form is read too: six values in the order of the struct's fields, with each
  // point as a row of three. Five values, as in the last check, are refused.
  EXPECT_EQ(parse_report_json(R"([5,1,null,null,null,[["2024-01-01",69000,74000]]])")->points.size(), 1u);
  EXPECT_EQ(parse_report_json(R"({"createdAt":5,"batteries":1})"), std::nullopt);
  // A repeated key makes the whole text invalid; neither of the two values is chosen.
  EXPECT_EQ(parse_report_json(R"({"createdAt":5,"batteries":1,"points":[],"points":[]})"), std::nullopt);
  EXPECT_EQ(parse_report_json(R"([5,1,null,null,[]])"), std::nullopt);
}

// A report program made of a shell script.
class ReportRun : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  std::shared_ptr<kvtest::Recorder> rec = std::make_shared<kvtest::Recorder>();

  // Writes the script and returns an environment with fixed dates but a real steady clock and real
  // sleeps, since a real process has to be waited for. The time limit keeps its default; only the
  // poll interval is shortened.
  ReportEnv env(const std::string& script_body) {
    const auto program = dir.path() / "bin" / "powercfg";
    kvtest::write_text(program, "#!/bin/sh\n" + script_body + "\n");
    ::chmod(program.c_str(), 0755);
    ReportEnv e;
    e.clock.unix_secs = [] { return std::uint64_t{1773000000}; };
    e.clock.local_today = [] { return std::chrono::year{2026} / 3 / 8; };
    e.clock.steady_now = [] { return std::chrono::steady_clock::now(); };
    e.clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    e.text = kvtest::english();
    e.program = program;
    e.spawn = posix_spawn_child();
    e.timing.poll_interval = 5ms;
    return e;
  }
  ReportOutcome run(const ReportEnv& e) { return build_battery_report(std::nullopt, dir.path(), kRealBattery, e); }
};

TEST_F(ReportRun, ReadsWhatTheProgramWroteAndStoresIt) {
  // The script fails with exit code 9 unless the first three arguments are exactly these, in this
  // order. The fourth is the path to write to, and the UTF-16 fixture brings decoding into the
  // run.
  auto e = env(
      fmt::format("[ \"$1 $2 $3\" = \"/batteryreport /xml /output\" ] || exit 9\ncp '{}/reports/utf16le.xml' \"$4\"",
                  KV_BATTERY_FIXTURES));
  auto out = run(e);
  ASSERT_TRUE(out.report) << out.error;
  EXPECT_EQ(out.report->created_at, 1773000000u);
  EXPECT_EQ(out.report->points.size(), 3u);
  // The stored file and the returned outcome must agree, creation time included.
  EXPECT_EQ(read_report_json(dir.path() / "report.json"), out.report);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "report.xml"));
}

TEST_F(ReportRun, FailuresLeaveTheStoredReportAlone) {
  const Report old{1, 1, 5, 5, std::nullopt, {}};
  ASSERT_FALSE(write_report_json(dir.path() / "report.json", old));
  // A perfectly readable report: if a run failed to clear it away, the case that exits with 0 and
  // writes nothing would appear to succeed.
  const std::string stale = fixture("realistic.xml");
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"exit 1", "The system couldn't make a battery report on this computer."},
      // Exit 0 without a file; an old report.xml must not be taken for the new one.
      {"exit 0", "The system didn't save a report."},
      {"printf '<R><Batteries>' > \"$4\"", "The battery report couldn't be read."},
      {fmt::format("cp '{}/reports/doctype.xml' \"$4\"", KV_BATTERY_FIXTURES), "The battery report couldn't be read."},
      {"printf '<R/>' > \"$4\"", "The system found no battery to report on."},
  };
  for (const auto& c : cases) {
    // Put back before each case, since the previous run may have removed or overwritten it.
    kvtest::write_text(dir.path() / "report.xml", stale);
    EXPECT_EQ(run(env(c.script)).error, c.error) << c.script;
    // report.json may be replaced only once a new report has been read in full, so each kind of
    // failure leaves the earlier one in place.
    EXPECT_EQ(read_report_json(dir.path() / "report.json"), old) << c.script;
  }
}

TEST_F(ReportRun, ProgramThatCannotStart) {
  auto e = env("exit 0");
  e.program = dir.path() / "missing" / "powercfg";
  const auto out = run(e);
  // rfind with position 0 tests for a prefix. The message goes on with the system's own reason in
  // brackets, checked on the next line.
  EXPECT_EQ(out.error.rfind("The system couldn't start its battery report tool (", 0), 0u) << out.error;
  EXPECT_NE(out.error.find("No such file or directory"), std::string::npos) << out.error;
}

TEST_F(ReportRun, OldReportThatCannotBeRemovedIsNotReadBack) {
  // A directory with something in it can't be deleted by a plain remove, so the old report.xml
  // stays in the way. The run has to end in an error even though the program would exit with 0.
  std::filesystem::create_directories(dir.path() / "report.xml" / "inside");
  const auto out = run(env("exit 0"));
  EXPECT_EQ(out.error.rfind("The battery report tool failed (", 0), 0u) << out.error;
}

TEST_F(ReportRun, HangingProgramIsKilledAfterTheLimit) {
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process the run has to kill.
  auto e = env("echo $$ > \"$4.pid\"\nexec sleep 30");
  // The clock moves 250 ms per poll without waiting; the limit is the real 60 s.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto polls = std::make_shared<int>(0);
  e.clock.steady_now = [now] { return *now; };
  e.clock.sleep = [now, polls](std::chrono::milliseconds d) {
    *now += d;
    ++*polls;
    // A short real pause per poll gives the script time to write its process id before it is
    // killed.
    std::this_thread::sleep_for(1ms);
  };
  e.timing.poll_interval = 250ms;
  auto out = run(e);
  EXPECT_EQ(out.error, "The system took too long to make the report.");
  // 240 polls of 250 ms reach exactly 60 s, which is still within the limit; the 241st brings the
  // clock to 60.25 s and ends the run.
  EXPECT_EQ(*polls, 241);  // checked until more than 60 s had passed
  // Killed and reaped: the process is gone.
  const auto pid_text = kvtest::read_text(dir.path() / "report.xml.pid");
  ASSERT_FALSE(pid_text.empty());
  // Signal 0 is not delivered and only tests whether the process exists. A killed child that
  // nobody had waited for would still exist, so this covers the reaping too.
  EXPECT_NE(::kill(std::stoi(pid_text), 0), 0);
}

TEST_F(ReportRun, SampleReport) {
  // The script would fail if it were started, so a report here shows that sample mode does not
  // depend on the program.
  auto e = env("exit 1");
  auto sleeps = std::make_shared<std::vector<std::chrono::milliseconds>>();
  e.clock.sleep = [sleeps](std::chrono::milliseconds d) { sleeps->push_back(d); };
  EXPECT_EQ(build_battery_report(std::nullopt, dir.path(), 0, e).error, "No sample data yet.");
  BatterySnapshot s;
  s.design_mwh = 52400;
  s.full_mwh = 48200;
  auto out = build_battery_report(s, dir.path(), 0, e);
  ASSERT_TRUE(out.report);
  // The pauses are recorded instead of slept: two builds, two entries, so the attempt without a
  // snapshot is counted as well.
  EXPECT_EQ(*sleeps, (std::vector<std::chrono::milliseconds>{1200ms, 1200ms}));
  const auto& p = out.report->points;
  // 24 months, from April 2024 up to the month of the fixed date, March 2026.
  ASSERT_EQ(p.size(), 24u);
  EXPECT_EQ(p.front(), (ReportPoint{"2024-04-01", 51876, 52400}));
  EXPECT_EQ(p.back(), (ReportPoint{"2026-03-01", 48290, 52400}));
  EXPECT_EQ(out.report->batteries, 1u);
  EXPECT_EQ(out.report->cycles, std::nullopt);
  // Sample reports have a file of their own, so trying the sample battery can't overwrite the real
  // report.
  EXPECT_EQ(read_report_json(dir.path() / "report-sample.json"), out.report);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "report.json"));
}

TEST(ReportProgram, WritesWhatTheReaderReads) {
  plat::battery::SysfsBatterySource two(std::string(KV_BATTERY_FIXTURES) + "/two_packs");
  auto xml = plat::battery::battery_report_xml(two, std::chrono::year{2026} / 3 / 8);
  ASSERT_TRUE(xml);
  auto r = condense_report_text(*xml);
  ASSERT_TRUE(r.report) << r.error_key;
  EXPECT_EQ(r.report->batteries, 2u);
  EXPECT_EQ(r.report->design_mwh, 47200u);
  EXPECT_EQ(r.report->full_mwh, 41700u);
  EXPECT_EQ(r.report->cycles, 695u);
  // The writer supplies one history entry, for the day it is given; 8 March is condensed to the
  // point of 1 March.
  EXPECT_EQ(r.report->points, (std::vector<ReportPoint>{{"2026-03-01", 41700, 47200}}));

  plat::battery::SysfsBatterySource none(std::string(KV_BATTERY_FIXTURES) + "/no_battery");
  EXPECT_FALSE(plat::battery::battery_report_xml(none, std::chrono::year{2026} / 3 / 8));
}

TEST(ReportProgram, TheBuiltProgramAnswersForThisMachine) {
  kvtest::TempDir dir;
  ReportEnv e;
  e.clock.unix_secs = [] { return std::uint64_t{1}; };
  e.clock.local_today = [] { return std::chrono::year{2026} / 3 / 8; };
  e.clock.steady_now = [] { return std::chrono::steady_clock::now(); };
  e.clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  e.text = kvtest::english();
  e.program = KV_POWERCFG;
  e.spawn = posix_spawn_child();
  e.timing.poll_interval = 5ms;
  auto out = build_battery_report(std::nullopt, dir.path(), kRealBattery, e);
  // Reads the batteries of the machine the test runs on. Whether the writer yields a report for
  // them decides which outcome is expected from the program, so the test holds with and without a
  // battery.
  plat::battery::SysfsBatterySource here;
  if (plat::battery::battery_report_xml(here, std::chrono::year{2026} / 3 / 8)) {
    ASSERT_TRUE(out.report) << out.error;
    EXPECT_GE(out.report->batteries, 1u);
  } else {
    EXPECT_EQ(out.error, "The system couldn't make a battery report on this computer.");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "report.xml"));
  }
}

}  // namespace
