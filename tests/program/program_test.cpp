// The real binary in a private HOME: start-up files, damaged settings, the test panic with its
// hidden relaunch, the crash-loop stop, and the watcher. Needs a display and a session bus
// (ctest runs under dbus-run-session and xvfb-run).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hive.hpp"
#include "platform/process.hpp"
#include "shell/crash/watcher.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/private_home.hpp"
#include "tests/support/tls_server.hpp"

namespace fs = std::filesystem;

namespace {

using kvtest::read_text;
using kvtest::write_text;

// Checks every 50 ms and once more after the deadline, so a condition that turned true during the
// last sleep still counts. With a zero limit, done still runs once. It may run many times, and the
// total wait can exceed the limit by one sleep plus the time done itself takes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Splits the /proc format in which each string ends with a NUL: "a\0\0b\0" gives "a", "", "b", so
// empty arguments survive. Text after the last NUL is dropped, and empty input gives an empty
// vector, which relaunched_copy treats as a process without a command line.
std::vector<std::string> split_nul(const std::string& raw) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

struct ProcInfo {
  pid_t pid;
  std::vector<std::string> args;
};

// Gives each test a fresh root folder and runs the binary with its HOME inside it. That HOME
// doubles as the mark by which processes are recognised, including copies the app started itself,
// whose pids the test was never given.
class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with root_ still empty, and gtest runs TearDown all the same.
    // That is why ours() and TearDown both check root_ before they use it.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    std::string tmpl = (fs::temp_directory_path() / "kv-program-XXXXXX").string();
    // mkdtemp writes the random letters over the X's in place, so the template has to be a
    // writable string.
    root_ = mkdtemp(tmpl.data());
    kvtest::make_private_home(root_);
    env_ = kvtest::private_home_env(root_);
    binary_ = KV_KALVORA_BIN;
  }

  // Two passes are needed: ours() finds relaunched copies, which are not children of the test and
  // can only be killed, while the processes in started_ are children and must be reaped too. Both
  // come before the folder is removed, so nothing goes on writing into it. The error code keeps a
  // failed removal from throwing.
  void TearDown() override {
    for (const auto& p : ours()) kill(p.pid, SIGKILL);
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      plat::wait_process(pid, 5000);
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Puts the program path first in args and the test's extra variables after those of the private
  // home. The test switches are unset so that a value in the developer's own shell cannot leak in;
  // tests pass the same names in extra and rely on those values reaching the app.
  pid_t start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra = {}) {
    plat::SpawnOptions options;
    options.env = env_;
    for (auto& e : extra) options.env.push_back(e);
    options.unset_env = {"TOLVIK_TEST_PANIC", "TOLVIK_TEST_PANIC_AFTER", "TOLVIK_UPDATE_OFF"};
    args.insert(args.begin(), binary_.string());
    auto spawned = plat::spawn_process(args, options);
    // An ASSERT would not compile here, since gtest allows it only in functions returning void.
    EXPECT_TRUE(spawned.ok()) << spawned.error;
    started_.push_back(spawned.pid);
    return spawned.pid;
  }

  // Processes of our HOME (the app and whatever it started), the program path first.
  std::vector<ProcInfo> ours() {
    std::vector<ProcInfo> out;
    if (root_.empty()) return out;
    // Whole entries are compared, so a HOME that merely begins with this path does not match. The
    // random part of root_ keeps test runs that go on at the same time apart.
    std::string marker = "HOME=" + (root_ / "home").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      // Only the all-digit folders in /proc are processes; the check also means that std::stol
      // below gets nothing but digits.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto environ = split_nul(read_text(entry.path() / "environ"));
      if (std::find(environ.begin(), environ.end(), marker) == environ.end()) continue;
      out.push_back({static_cast<pid_t>(std::stol(name)), split_nul(read_text(entry.path() / "cmdline"))});
    }
    return out;
  }

  // Takes one snapshot and matches the whole argument, so pid 41 does not match
  // "--relaunch-after=417". A test that expects the copy to appear must call this inside
  // wait_until; one that expects none must first allow some time.
  std::optional<ProcInfo> find_relaunch(pid_t after) {
    std::string wanted = "--relaunch-after=" + std::to_string(after);
    for (auto& p : ours()) {
      if (std::find(p.args.begin(), p.args.end(), wanted) != p.args.end()) return p;
    }
    return std::nullopt;
  }

  fs::path data_folder() const { return root_ / "config" / "com.tolvik.kalvora"; }
  std::string app_log() const { return read_text(data_folder() / "app.log"); }
  bool logged(const std::string& text) const { return app_log().find(text) != std::string::npos; }
  // "---" is the line that closes an entry. Waiting for it, and not just for the file, keeps a
  // test from reading a half-written entry.
  bool crash_entry_written() {
    return wait_until([&] { return read_text(data_folder() / "crash.log").find("---\n") != std::string::npos; },
                      std::chrono::seconds(60));
  }

  fs::path root_;
  fs::path binary_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<pid_t> started_;
};

constexpr auto kStartLimit = std::chrono::seconds(60);

TEST_F(ProgramTest, FirstStartCreatesTheDataFolderAndItsFiles) {
  pid_t pid = start({});
  ASSERT_TRUE(wait_until([&] { return logged(" ready\n"); }, kStartLimit)) << app_log();
  auto log = app_log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^\\d+ start v\\d+\\.\\d+\\.\\d+\\S* pid " + std::to_string(pid) + " args \\[\\]\n")))
      << log;
  // The start-up report writes the marker only in a build with a statistics key.
  if (KV_SHIPPED_STATISTICS) EXPECT_EQ(read_text(data_folder() / "running.marker"), std::to_string(pid));
  else EXPECT_FALSE(fs::exists(data_folder() / "running.marker"));
  EXPECT_TRUE(fs::exists(data_folder() / "stderr.log"));
  EXPECT_THAT(read_text(data_folder() / "update-state.json"), testing::HasSubstr("\"pending\": null"));
  // An ordinary start is not counted as a restart, so the list the crash-loop check uses must not
  // exist yet.
  EXPECT_FALSE(fs::exists(data_folder() / "restarts.json"));
  // The command line registered for a later restart is the hidden one, although this start had no
  // arguments at all.
  EXPECT_THAT(read_text(root_ / "state" / "tolvik" / "restart-Kalvora.json"),
              testing::HasSubstr("\"command_line\": \"--autostart --restarted\""));
}

// A start to the tray creates no web context (no WebKit threads, no WebKit processes); the
// first show brings them.
TEST_F(ProgramTest, HiddenStartLeavesWebKitForTheFirstShow) {
  fs::create_directories(data_folder());
  write_text(data_folder() / "consent.json",
             "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"Agreed\"\n}");
  pid_t pid = start({"--autostart"});
  ASSERT_TRUE(wait_until([&] { return logged("main window deferred until opened\n"); }, kStartLimit)) << app_log();
  auto webkit_threads = [&] {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::string name = read_text(task.path() / "comm");
      if (name.rfind("PressureMonitor", 0) == 0 || name.rfind("WebsiteDataStore", 0) == 0) names.push_back(name);
    }
    return names;
  };
  // Looks at every generation below the app, not just its direct children. A prefix is enough and
  // also necessary: the kernel cuts comm to 15 characters, so "WebKitWebProcess" reads as
  // "WebKitWebProces".
  auto webkit_processes = [&] {
    int n = 0;
    for (pid_t child : plat::descendant_processes(pid))
      if (read_text("/proc/" + std::to_string(child) + "/comm").rfind("WebKit", 0) == 0) ++n;
    return n;
  };
  EXPECT_TRUE(webkit_threads().empty()) << testing::PrintToString(webkit_threads());
  EXPECT_EQ(webkit_processes(), 0);

  start({});  // a second launch shows the window
  ASSERT_TRUE(wait_until([&] { return logged("main window created\n"); }, kStartLimit)) << app_log();
  // The count still starts from the first pid, so this shows that the running app opened its
  // window and not that the second launch made one of its own.
  EXPECT_TRUE(wait_until([&] { return webkit_processes() > 0; }, kStartLimit));
}

TEST_F(ProgramTest, DamagedSettingsAreKeptAsideAndRestoredFromTheBackup) {
  // The JSON breaks off after the colon, as an interrupted write would leave it. The backup is
  // whole and must come back byte for byte, while the broken text stays under a settings.corrupt-
  // name.
  write_text(data_folder() / "settings.json", "{\"shell.language\": ");
  write_text(data_folder() / "settings.bak.json", "{\n  \"notifyAt80\": true\n}");
  start({});
  ASSERT_TRUE(wait_until([&] { return logged(" ready\n"); }, kStartLimit)) << app_log();
  EXPECT_EQ(read_text(data_folder() / "settings.json"), "{\n  \"notifyAt80\": true\n}");
  std::vector<fs::path> corrupt;
  for (const auto& e : fs::directory_iterator(data_folder())) {
    if (e.path().filename().string().rfind("settings.corrupt-", 0) == 0) corrupt.push_back(e.path());
  }
  // Has to be an ASSERT, because the next line reads corrupt[0].
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_EQ(read_text(corrupt[0]), "{\"shell.language\": ");
  EXPECT_THAT(app_log(), testing::HasSubstr(" data: "));
}

// A hostile settings.json or consent.json never stops the start, and whatever it held is still
// there afterwards under a kept name (or, for a link, the link itself with its target untouched).
struct HostileCase {
  // One row of the table: make prepares the folders before the app starts, and check judges them
  // once the log shows Ready. Both are plain function pointers, so the lambdas in the table cannot
  // capture anything and get the paths as arguments.
  const char* name;
  void (*make)(const fs::path& data, const fs::path& root);
  void (*check)(const fs::path& data, const fs::path& root, const std::string& log);
};

// gtest finds this through the argument's namespace. Without it, a failure message would show the
// raw bytes of the struct, which are mostly pointers.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// The part after ".corrupt-" differs from run to run, so only the front of the name is compared.
// Callers check the size of the result before they take the first element.
std::vector<fs::path> kept_copies(const fs::path& data, const std::string& stem) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().rfind(stem + ".corrupt-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

constexpr std::uintmax_t kHugeBytes = (16u << 20) + 1;  // one byte over what the readers take
// The length is given because construction from a plain C string would stop at the NUL after
// "\x7F" "ELF", keeping 4 of the 8 bytes. The literal is split because E is a hex digit and would
// otherwise be read as part of the \x7F escape.
const std::string kBinary(
    "\x7F"
    "ELF\x00\x01\xFF\xFE",
    8);
const std::string kConsentV2 = "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"Agreed\"\n}";

const HostileCase kHostileCases[] = {
    {"HugeSettingsAndBinaryConsent",
     [](const fs::path& d, const fs::path&) {
       write_text(d / "settings.json", "{}");
       // Growing the file fills it with zero bytes: "{}" is followed by 16,777,215 of them, giving
       // 16,777,217 in all. The file thus starts like valid settings and fails on its size.
       fs::resize_file(d / "settings.json", kHugeBytes);
       write_text(d / "consent.json", kBinary);
     },
     [](const fs::path& d, const fs::path&, const std::string& log) {
       auto settings = kept_copies(d, "settings");
       ASSERT_EQ(settings.size(), 1u);
       EXPECT_EQ(fs::file_size(settings[0]), kHugeBytes);
       auto consent = kept_copies(d, "consent");
       ASSERT_EQ(consent.size(), 1u);
       EXPECT_EQ(read_text(consent[0]), kBinary);
       EXPECT_THAT(log, testing::HasSubstr(" data: settings.json was unreadable ("));
       EXPECT_THAT(log, testing::HasSubstr(" data: consent.json was unreadable ("));
     }},
    {"DeeplyNestedSettings",
     [](const fs::path& d, const fs::path&) { write_text(d / "settings.json", std::string(8u << 20, '[')); },
     [](const fs::path& d, const fs::path&, const std::string&) {
       auto settings = kept_copies(d, "settings");
       ASSERT_EQ(settings.size(), 1u);
       EXPECT_EQ(fs::file_size(settings[0]), 8u << 20);
     }},
    {"WrongTypesFallBackToTheBackups",
     [](const fs::path& d, const fs::path&) {
       // Both files are well-formed JSON of the wrong shape: an array where an object belongs, and
       // a version given as a string. Parsing alone would let them through, so this case covers
       // the type checks and the fall-back to each file's own backup.
       write_text(d / "settings.json", "[1, 2]");
       write_text(d / "settings.bak.json", "{\n  \"notifyAt80\": false\n}");
       write_text(d / "consent.json", "{\"version\": \"2\", \"acceptedAt\": 1700000000}");
       write_text(d / "consent.bak.json", kConsentV2);
     },
     [](const fs::path& d, const fs::path&, const std::string& log) {
       // With the consent back, autostart is reconciled and records its wish beside the value.
       EXPECT_THAT(read_text(d / "settings.json"), testing::HasSubstr("\n  \"notifyAt80\": false,\n"));
       EXPECT_EQ(read_text(d / "consent.json"), kConsentV2);
       auto settings = kept_copies(d, "settings");
       ASSERT_EQ(settings.size(), 1u);
       EXPECT_EQ(read_text(settings[0]), "[1, 2]");
       auto consent = kept_copies(d, "consent");
       ASSERT_EQ(consent.size(), 1u);
       EXPECT_EQ(read_text(consent[0]), "{\"version\": \"2\", \"acceptedAt\": 1700000000}");
       EXPECT_THAT(log, testing::HasSubstr("; restored from consent.bak.json\n"));
     }},
    {"WrongValueTypesInsideTheSettingsAreKept",
     [](const fs::path& d, const fs::path&) {
       // Here the top level is a proper object and only single values have the wrong type. Unlike
       // the array in the case above, this is no reason to put the file aside: no .corrupt- copy
       // appears, and the backup receives the text unchanged.
       write_text(d / "settings.json",
                  "{\"notifyAt80\": \"maybe\", \"shell.consent\": \"yes\", \"shell.language\": 42}");
     },
     [](const fs::path& d, const fs::path&, const std::string&) {
       EXPECT_TRUE(kept_copies(d, "settings").empty());
       EXPECT_EQ(read_text(d / "settings.bak.json"),
                 "{\"notifyAt80\": \"maybe\", \"shell.consent\": \"yes\", \"shell.language\": 42}");
       EXPECT_FALSE(fs::exists(d / "consent.json"));  // an unreadable older consent is no consent
     }},
    {"SymlinksNeverReachTheirTargets",
     [](const fs::path& d, const fs::path& root) {
       // One link leads to valid settings outside the data folder, the other to a device that
       // yields zeros without end, so a reader waiting for the end of the file would never finish.
       write_text(root / "outside.json", "{\"notifyAt80\": true}");
       fs::create_symlink(root / "outside.json", d / "settings.json");
       fs::create_symlink("/dev/zero", d / "consent.json");
     },
     [](const fs::path& d, const fs::path& root, const std::string&) {
       EXPECT_EQ(read_text(root / "outside.json"), "{\"notifyAt80\": true}");
       // The linked settings are read, as their content reaches the backup, yet the target itself
       // stays as it was.
       EXPECT_EQ(read_text(d / "settings.bak.json"), "{\"notifyAt80\": true}");
       auto consent = kept_copies(d, "consent");
       ASSERT_EQ(consent.size(), 1u);
       // is_symlink looks at the entry itself. The kept copy must be the link under a new name,
       // not a file filled from what it points to.
       EXPECT_TRUE(fs::is_symlink(consent[0]));
       EXPECT_EQ(fs::read_symlink(consent[0]), "/dev/zero");
     }},
};

// ProgramTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HostileFileTest : public ProgramTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFileTest, StartGoesOnAndKeepsACopy) {
  fs::create_directories(data_folder());
  // The files must be in place before start(), since the app reads them on its way to Ready. The
  // check runs after that line for the same reason: by then the damaged files have been dealt
  // with.
  GetParam().make(data_folder(), root_);
  pid_t pid = start({});
  ASSERT_TRUE(wait_until([&] { return logged(" ready\n"); }, kStartLimit)) << app_log();
  EXPECT_EQ(kill(pid, 0), 0);
  GetParam().check(data_folder(), root_, app_log());
}

// The last argument names each test after its row, for example
// Program/HostileFileTest.StartGoesOnAndKeepsACopy/DeeplyNestedSettings, in place of a bare index.
// gtest therefore needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Program, HostileFileTest, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// A panic off the main thread ends only that thread: the entry is written, and no copy is started
// that would only wait for this process and give way to it.
TEST_F(ProgramTest, TestPanicOnItsThreadWritesTheCrashEntryAndStartsNoCopy) {
  pid_t pid = start({}, {{"TOLVIK_TEST_PANIC", "once"}, {"TOLVIK_TEST_PANIC_AFTER", "1"}});
  ASSERT_TRUE(crash_entry_written()) << app_log();
  EXPECT_THAT(app_log(), testing::HasSubstr(" test trigger once armed, fires in 1 s\n"));
  std::string entry = read_text(data_folder() / "crash.log");
  // "[^]*" matches any character including newlines, which "." does not, so the backtrace may run
  // over many lines. Frame numbers are padded to two columns, hence a blank or a digit before the
  // last digit.
  EXPECT_TRUE(std::regex_search(
      entry,
      std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ \\(\\d+\\) v\\d+\\.\\d+\\.\\d+\\S* panic in thread "
                 "'tolvik-test-trigger' at shell/\\S+\\.cpp:\\d+: TOLVIK_TEST_PANIC=once: test panic\n"
                 "the process goes on: not restarting\nstack:\n(  [ \\d]\\d: \\S+\n)+backtrace:\n[^]*\n---\n$")))
      << entry;
  // That something does not happen cannot be polled for, so the test leaves a moment in which a
  // copy could have shown up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(find_relaunch(pid).has_value());
  EXPECT_EQ(kill(pid, 0), 0);
  // The registration still names this process: the panic cost it a thread, not its place as the
  // running app.
  EXPECT_THAT(read_text(root_ / "state" / "tolvik" / "restart-Kalvora.json"),
              testing::HasSubstr("\"pid\": " + std::to_string(pid)));
}

TEST_F(ProgramTest, ThirdRestartWithinTenMinutesStopsRelaunching) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Two restarts, 120 s and 60 s ago, are on record. This start carries --restarted and so counts
  // as the third inside ten minutes, which gives the "restarted 3 times in 10 min" expected below.
  write_text(data_folder() / "restarts.json", "[" + std::to_string(now - 120) + ", " + std::to_string(now - 60) + "]");
  pid_t pid = start({"--autostart", "--restarted"}, {{"TOLVIK_TEST_PANIC", "loop"}, {"TOLVIK_TEST_PANIC_AFTER", "1"}});
  ASSERT_TRUE(crash_entry_written()) << app_log();
  EXPECT_THAT(app_log(),
              testing::HasSubstr(
                  " crash loop: restarted 3 times in 10 min; not restarting again, sharing held back for 1 h\n"));
  EXPECT_THAT(app_log(), testing::HasSubstr(" test trigger loop armed, fires in 1 s\n"));
  EXPECT_THAT(read_text(data_folder() / "crash.log"),
              testing::HasSubstr(": TOLVIK_TEST_PANIC=loop: test panic\ncrash loop: not restarting\nstack:\n"));
  // In a crash loop the registration is withdrawn as well, so the state folder no longer asks for
  // a restart. After the single panic in the test above it stays.
  EXPECT_FALSE(fs::exists(root_ / "state" / "tolvik" / "restart-Kalvora.json"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(find_relaunch(pid).has_value());
}

// Another user planted a file where the per-user temporary folder should be, and a consent in
// the temporary folder itself; the user's own folders cannot be made. The app takes a private
// place, reads nothing planted and writes nothing into the shared folder.
TEST_F(ProgramTest, PlantedPrivateFolderAndConsentAreNeitherUsedNorRead) {
  // A regular file in the middle of a path makes creating folders below it fail for every user.
  // Permission bits would not stop a test run as root.
  write_text(root_ / "blocked", "a file where the user's folders would go");
  const fs::path tmp = root_ / "tmp";
  write_text(tmp / ("tolvik-" + std::to_string(getuid())), "planted");
  const std::string planted = "{\"version\": 2, \"acceptedAt\": 1700000000, \"text\": \"planted\"}";
  write_text(tmp / "consent.json", planted);
  write_text(tmp / "settings.json", "{\"shell.language\": \"de\"}");
  // Sorted, because directory iteration has no fixed order and two listings must compare equal. It
  // holds names only, so the content of the planted consent is compared separately at the end.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tmp)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  start({}, {{"XDG_CONFIG_HOME", (root_ / "blocked" / "config").string()},
             {"XDG_DATA_HOME", (root_ / "blocked" / "data").string()}});
  const fs::path used = root_ / "run" / "com.tolvik.kalvora";
  // logged() looks in data_folder(), which is not where the app writes in this test, so the log is
  // read from the fallback folder.
  auto log = [&] { return read_text(used / "app.log"); };
  ASSERT_TRUE(wait_until([&] { return log().find(" ready\n") != std::string::npos; }, kStartLimit)) << log();
  EXPECT_THAT(log(), testing::HasSubstr(" data: no writable data folder; using " + used.string() + "\n"));
  // A stored consent would have reconciled autostart; none was read.
  EXPECT_THAT(log(), testing::Not(testing::HasSubstr(" autostart: ")));
  EXPECT_FALSE(fs::exists(used / "consent.json"));
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_text(tmp / "consent.json"), planted);
}

// Something other than a file where the app's files go never stalls the start: a FIFO, whose
// ordinary open blocks until a peer appears, in place of each file the app opens early on.
struct FifoCase {
  const char* name;
  fs::path (*where)(const fs::path& data, const fs::path& root);
  const char* log_file;  // where the start's lines end up
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

const FifoCase kFifoCases[] = {
    {"Hive", [](const fs::path&, const fs::path& root) { return root / "config" / "Tolvik" / "hkcu.json"; }, "app.log"},
    {"AppLog", [](const fs::path& data, const fs::path&) { return data / "app.log"; }, "stderr.log"},
    {"StderrLog", [](const fs::path& data, const fs::path&) { return data / "stderr.log"; }, "app.log"},
    {"CrashLog", [](const fs::path& data, const fs::path&) { return data / "crash.log"; }, "app.log"},
};

class FifoTest : public ProgramTest, public testing::WithParamInterface<FifoCase> {};

TEST_P(FifoTest, StartReachesReadyAndSigtermEndsTheApp) {
  const fs::path fifo = GetParam().where(data_folder(), root_);
  // mkfifo does not create missing parent folders, and the app has not run yet to make them.
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The test panic makes the crash log's case write to it too.
  pid_t pid = start({}, {{"TOLVIK_TEST_PANIC", "once"}, {"TOLVIK_TEST_PANIC_AFTER", "0"}});
  const fs::path log = data_folder() / GetParam().log_file;
  ASSERT_TRUE(wait_until([&] { return read_text(log).find(" ready\n") != std::string::npos; }, kStartLimit))
      << read_text(log);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Only a timeout counts as failure here; how the app ended is left open.
  auto status = plat::wait_process(pid, 20'000);
  EXPECT_NE(status.kind, plat::ExitStatus::Kind::TimedOut) << "SIGTERM did not end the app";
  struct stat st {};
  // lstat and the type check show that the app left the FIFO in place and did not swap it for a
  // regular file.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Program, FifoTest, testing::ValuesIn(kFifoCases),
                         [](const testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.name); });

// The watcher's own name must be unique: it stands aside when another process of the same
// name runs, and other tests may run the app at the same time.
class WatcherProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The skip in the base class returns only from its own SetUp. Without this line the code would
    // go on with an empty root_ and copy the binary into the current folder.
    if (IsSkipped()) return;
    auto copy = root_ / ("KalvoraW" + std::to_string(getpid()));
    fs::copy_file(binary_, copy);
    // start() runs whatever binary_ names, so from here on the watcher, and the copy it
    // relaunches, use the unique name.
    binary_ = copy;
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);  // exit records of forked owners
  }

  void TearDown() override {
    for (int fd : release_) {
      if (fd >= 0) close(fd);
    }
    ProgramTest::TearDown();
  }

  // A stand-in owner, and a watcher process watching it.
  void start_owner_and_watcher() {
    ASSERT_EQ(pipe(release_), 0);
    owner_ = fork();
    if (owner_ == 0) {
      tolvik::install_exit_record();
      char c = 0;
      (void)!read(release_[0], &c, 1);
      // std::exit runs the registered exit handlers, which is what sets a deliberate end apart
      // from SIGKILL. The owner sits in the read above until end_owner writes a byte.
      std::exit(0);
    }
    watcher_ = start({"--watch-owner=" + std::to_string(owner_), "--watch-dir=" + watch_dir().string()});
    // Leaves the watcher time to start watching; otherwise the owner could be gone before it
    // looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Ends the owner through exit() (deliberate) or by SIGKILL; the watcher's own end. The owner is
  // reaped only after the watcher has seen its end, as a busy parent may do.
  plat::ExitStatus end_owner(bool killed) {
    if (killed) {
      kill(owner_, SIGKILL);
    } else {
      EXPECT_EQ(write(release_[1], "x", 1), 1);
    }
    auto status = plat::wait_process(watcher_, 20'000);
    // Until this call a finished owner stays in the process table as a zombie. A watcher that only
    // asked whether the pid exists would go on waiting, and the 20 s limit above would expose it.
    waitpid(owner_, nullptr, 0);
    return status;
  }

  fs::path watch_dir() const { return root_ / "watched"; }

  int release_[2] = {-1, -1};
  pid_t owner_ = -1;
  pid_t watcher_ = -1;
};

TEST_F(WatcherProgramTest, KilledOwnerIsRelaunchedHidden) {
  ASSERT_NO_FATAL_FAILURE(start_owner_and_watcher());
  auto status = end_owner(/*killed=*/true);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
  EXPECT_EQ(status.code, 0);
  std::string entry = read_text(watch_dir() / "crash.log");
  // regex_match covers the whole file, so a second entry or any stray line fails the test too.
  EXPECT_TRUE(std::regex_match(
      entry, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ \\(\\d+\\) v0\\.3\\.5 "
                        "unexpected exit \\(signal 9\\) of pid " +
                        std::to_string(owner_) + ", seen by the watcher: [^\n]*\nrestarting hidden\n---\n")))
      << entry;
  std::optional<ProcInfo> relaunch;
  // The assignment inside the condition keeps the snapshot that succeeded, so the arguments are
  // compared without searching /proc again.
  ASSERT_TRUE(wait_until([&] { return (relaunch = find_relaunch(owner_)).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(relaunch->args, (std::vector<std::string>{binary_.string(), "--autostart", "--restarted",
                                                      "--relaunch-after=" + std::to_string(owner_)}));
}

// A watcher told to write into a relative or empty folder would write crash.log wherever it
// happened to be started: it ends at once instead, without waiting for its owner.
TEST_F(WatcherProgramTest, RelativeOrEmptyWatchDirEndsTheWatcherQuietly) {
  const fs::path cwd = root_ / "cwd";
  fs::create_directories(cwd);
  for (const char* dir : {"", "relative", "./dot"}) {
    SCOPED_TRACE(dir);
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t owner = fork();
    if (owner == 0) {
      char c = 0;
      (void)!read(release[0], &c, 1);
      // _exit skips the exit handlers and buffered output the child inherited from the test
      // process by fork. No exit record is wanted here.
      _exit(0);
    }
    close(release[0]);
    plat::SpawnOptions options;
    options.env = env_;
    // The working folder starts out empty, so anything written through a relative path ends up
    // there and is found by the listing below.
    options.cwd = cwd.string();
    auto watcher = plat::spawn_process(
        {binary_.string(), "--watch-owner=" + std::to_string(owner), std::string("--watch-dir=") + dir}, options);
    ASSERT_TRUE(watcher.ok()) << watcher.error;
    // The owner stays alive during this wait and is killed only afterwards, so an exit within the
    // 10 s can only be the watcher's own decision.
    auto status = plat::wait_process(watcher.pid, 10'000);
    kill(owner, SIGKILL);
    close(release[1]);
    waitpid(owner, nullptr, 0);
    // A watcher that failed to end is stopped before the next round. The expectation below still
    // sees the original status and reports the failure.
    if (status.kind == plat::ExitStatus::Kind::TimedOut) {
      kill(watcher.pid, SIGKILL);
      plat::wait_process(watcher.pid, 5000);
    }
    EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
    EXPECT_EQ(status.code, 0);
    std::vector<fs::path> written;
    for (const auto& e : fs::recursive_directory_iterator(cwd)) written.push_back(e.path());
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty vector.
    EXPECT_TRUE(written.empty()) << written.front();
  }
}

// Another Kalvora of the same user (a developer's own copy, a second test run) runs beside the
// test's: the watcher still judges its own owner.
TEST_F(WatcherProgramTest, AnotherKalvoraOfTheUserDoesNotMakeTheWatcherStandAside) {
  const fs::path other = root_ / "other";
  for (const char* sub : {"home", "config", "data", "run"}) fs::create_directories(other / sub);
  // create_directories follows the umask, while a runtime folder has to be accessible to its owner
  // alone.
  fs::permissions(other / "run", fs::perms::owner_all, fs::perm_options::replace);
  plat::SpawnOptions options;
  options.env = {{"HOME", (other / "home").string()},
                 {"XDG_CONFIG_HOME", (other / "config").string()},
                 {"XDG_DATA_HOME", (other / "data").string()},
                 {"XDG_RUNTIME_DIR", (other / "run").string()},
                 {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  // Starts the original binary, not the renamed copy in binary_, so a real Kalvora under its
  // ordinary name is running.
  auto bystander = plat::spawn_process({KV_KALVORA_BIN, "--autostart"}, options);
  ASSERT_TRUE(bystander.ok()) << bystander.error;
  // The bystander has a HOME of its own, so ours() does not find it. TearDown ends it only because
  // its pid is added here.
  started_.push_back(bystander.pid);
  ASSERT_TRUE(wait_until(
      [&] {
        return read_text(other / "config" / "com.tolvik.kalvora" / "app.log").find(" ready\n") != std::string::npos;
      },
      kStartLimit));
  ASSERT_NO_FATAL_FAILURE(start_owner_and_watcher());
  auto status = end_owner(/*killed=*/true);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
  EXPECT_THAT(read_text(watch_dir() / "crash.log"), testing::HasSubstr("\nrestarting hidden\n---\n"));
  EXPECT_TRUE(wait_until([&] { return find_relaunch(owner_).has_value(); }, std::chrono::seconds(10)));
}

TEST_F(WatcherProgramTest, NormalExitOfTheOwnerRelaunchesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_owner_and_watcher());
  auto status = end_owner(/*killed=*/false);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
  // The watcher ends with 0 in the killed case as well, so the code alone proves little; the
  // missing crash.log and relaunch are what tell the two cases apart.
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(fs::exists(watch_dir() / "crash.log"));
  EXPECT_FALSE(find_relaunch(owner_).has_value());
}

}  // namespace

// The exit guard, the test faults and the watchdog, seen from outside the real binary. The test
// build runs: its statistics are on (against an absent loopback service), so every start writes
// the running.marker through which a relaunched copy is found.
class RecoveryProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    binary_ = KV_KALVORA_TEST_BIN;
  }

  // The hidden copy that a relaunch started, found through the running.marker it writes.
  std::optional<ProcInfo> relaunched_copy(pid_t old_pid) {
    std::optional<ProcInfo> found;
    wait_until(
        [&] {
          std::string marker = read_text(data_folder() / "running.marker");
          if (marker.empty() || marker == std::to_string(old_pid)) return false;
          pid_t pid = static_cast<pid_t>(std::stol(marker));
          auto args = split_nul(read_text("/proc/" + marker + "/cmdline"));
          if (args.empty()) return false;
          found = ProcInfo{pid, args};
          return true;
        },
        std::chrono::seconds(40));
    return found;
  }
  // The copy is the app's child, not the test's, so it cannot be waited for. Signal 0 delivers
  // nothing and fails once the pid is gone.
  void end_copy(const ProcInfo& copy) {
    kill(copy.pid, SIGKILL);
    wait_until([&] { return kill(copy.pid, 0) != 0; }, std::chrono::seconds(10));
  }
  std::vector<std::string> relaunch_args(pid_t old_pid) const {
    return {binary_.string(), "--autostart", "--restarted", "--relaunch-after=" + std::to_string(old_pid)};
  }
  std::string trace() const { return read_text(data_folder() / "exit-trace.txt"); }

  // The exit fault is armed during set-up and fires its delay later, counted from there; the guard
  // and the trace are set up at Ready. The delay leaves a loaded machine room to get there first,
  // and the start is checked to have done so, so that a slow start fails as what it is.
  pid_t start_exit_fault(std::vector<std::pair<std::string, std::string>> extra) {
    extra.insert(extra.end(), {{"TOLVIK_TEST_PANIC", "exit"}, {"TOLVIK_TEST_PANIC_AFTER", kExitFaultDelay}});
    pid_t pid = start({}, extra);
    auto ready = [&] {
      std::string log = app_log();
      // The log can hold earlier starts from the same test, each with its own Ready line.
      // Searching from the line with this pid keeps an old " ready" from counting for the new
      // process.
      auto started = log.find(" pid " + std::to_string(pid) + " args ");
      return started != std::string::npos && log.find(" ready\n", started) != std::string::npos;
    };
    // Also stops when the process has ended, so a fault that fires too early does not cost the
    // full 60 s. Looking at the status must leave it unreaped, because the callers still fetch it
    // with wait_process.
    wait_until([&] { return ready() || plat::unreaped_wait_status(pid).has_value(); }, kStartLimit);
    EXPECT_TRUE(ready() && !plat::unreaped_wait_status(pid).has_value())
        << "the exit fault fired before Ready, " << kExitFaultDelay << " s after set-up armed it:\n"
        << app_log();
    return pid;
  }
  static constexpr const char* kExitFaultDelay = "5";

  static std::string describe(const plat::ExitStatus& status) {
    return "kind " + std::to_string(static_cast<int>(status.kind)) + ", code " + std::to_string(status.code) +
           ", signal " + std::to_string(status.signal);
  }
};

TEST_F(RecoveryProgramTest, AnUnplannedExitIsLoggedAndTheAppRelaunchedHidden) {
  // An empty value is enough to turn the trace on; the quit test below passes "1" and gets the
  // same kind of trace.
  pid_t pid = start_exit_fault({{"TOLVIK_TEST_EXIT_TRACE", ""}});
  auto status = plat::wait_process(pid, 60'000);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited) << describe(status);
  EXPECT_EQ(status.code, 2);
  std::string entry = read_text(data_folder() / "crash.log");
  EXPECT_TRUE(std::regex_match(
      entry, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ \\(\\d+\\) v\\d+\\.\\d+\\.\\d+\\S* unexpected exit "
                        "\\(code 2\\) in thread 'tolvik-test-trigger': the process ended without the app's own exit; "
                        "a fatal error in the sharing library's runtime ends it like this \\(see stderr.log\\)\n"
                        "restarting hidden\nstack:\n(  [ \\d]\\d: \\S+\n)+---\n")))
      << entry;
  // The order matters: the loop check decides whether a copy may start, the copy starts before
  // anything is logged, and the stack comes last. Trouble while walking the stack therefore could
  // not cost the relaunch or the head of the entry.
  EXPECT_EQ(trace(), "process detach\ncrash loop checked\nrelaunched\nlogged\nstack logged\n");
  auto copy = relaunched_copy(pid);
  ASSERT_TRUE(copy) << app_log();
  EXPECT_EQ(copy->args, relaunch_args(pid));
  end_copy(*copy);
}

TEST_F(RecoveryProgramTest, APlannedQuitOrTheOffSwitchLeavesNothing) {
  pid_t quit = start({}, {{"TOLVIK_TEST_EXIT_TRACE", "1"}});
  ASSERT_TRUE(wait_until([&] { return logged(" ready\n"); }, kStartLimit)) << app_log();
  kill(quit, SIGTERM);
  auto status = plat::wait_process(quit, 30'000);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited) << describe(status);
  EXPECT_EQ(trace(), "process detach\nnot armed, expected or shutting down\n");

  pid_t unguarded = start_exit_fault({{"TOLVIK_TEST_NO_EXIT_GUARD", ""}, {"TOLVIK_TEST_EXIT_TRACE", ""}});
  status = plat::wait_process(unguarded, 60'000);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited) << describe(status);
  EXPECT_EQ(status.code, 2);
  // The trace file is appended to, so it now holds the planned quit followed by the unguarded
  // exit. The second exit has code 2 like the test above, yet with the guard switched off it is
  // treated as nothing to act on.
  EXPECT_EQ(trace(),
            "process detach\nnot armed, expected or shutting down\n"
            "process detach\nnot armed, expected or shutting down\n");
  EXPECT_FALSE(fs::exists(data_folder() / "crash.log"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(find_relaunch(quit).has_value());
  EXPECT_FALSE(find_relaunch(unguarded).has_value());
}

TEST_F(RecoveryProgramTest, ACrashIsARealSegfaultThatNoExitHandlerSees) {
  pid_t pid =
      start({}, {{"TOLVIK_TEST_PANIC", "crash"}, {"TOLVIK_TEST_PANIC_AFTER", "1"}, {"TOLVIK_TEST_EXIT_TRACE", ""}});
  auto status = plat::wait_process(pid, 60'000);
  // The parent must see death by signal 11 and not an exit code, which a handler turning the fault
  // into an exit would produce. Exit handlers do not run on such a death, hence the empty trace
  // and the missing crash.log.
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Signaled);
  EXPECT_EQ(status.signal, SIGSEGV);
  EXPECT_EQ(trace(), "");
  EXPECT_FALSE(fs::exists(data_folder() / "crash.log"));
}

TEST_F(RecoveryProgramTest, GofatalWithoutTheNativeLibrarySaysSoAndTheAppRunsOn) {
  pid_t pid = start({}, {{"TOLVIK_TEST_PANIC", "gofatal"}, {"TOLVIK_TEST_PANIC_AFTER", "1"}});
  ASSERT_TRUE(wait_until(
      [&] {
        return read_text(data_folder() / "stderr.log")
                   .find(
                       "TOLVIK_TEST_PANIC=gofatal: libcorravine.so is not loaded in this process (not the sharing "
                       "owner)\n") != std::string::npos;
      },
      kStartLimit));
  // Gives a delayed crash time to happen before the process is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(kill(pid, 0), 0);
}

// The hang entry: head, action, and the main thread's frames (or one of the fixed texts).
const std::string kHangHead =
    "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ \\(\\d+\\) v\\d+\\.\\d+\\.\\d+\\S* hang: main thread not responding "
    "for "
    "(\\d+) s \\(heartbeat (\\d+) s ago\\)\n";

TEST_F(RecoveryProgramTest, AHungMainThreadIsLoggedRelaunchedAndEndedWithCode3) {
  pid_t pid = start({}, {{"TOLVIK_TEST_PANIC", "hang"}, {"TOLVIK_TEST_PANIC_AFTER", "1"}});
  auto status = plat::wait_process(pid, 120'000);
  EXPECT_EQ(status.kind, plat::ExitStatus::Kind::Exited);
  EXPECT_EQ(status.code, 3);
  std::string entry = read_text(data_folder() / "hang.log");
  std::smatch m;
  // The matches in m point into entry, so entry must stay unchanged while they are used. ASSERT is
  // needed because the groups are empty when nothing matched and std::stoi would throw.
  ASSERT_TRUE(
      std::regex_match(entry, m, std::regex(kHangHead + "restarting hidden\nstack:\n(  [ \\d]\\d: \\S+\n)+---\n")))
      << entry;
  // For example "31 s (heartbeat 33 s ago)" passes: 31 is at least 30, and the last heartbeat
  // cannot be younger than the silence that followed it.
  EXPECT_GE(std::stoi(m[1]), 30);
  EXPECT_GE(std::stoi(m[2]), std::stoi(m[1]));
  // The walk starts where the main thread sleeps, inside the C library.
  EXPECT_THAT(entry, testing::HasSubstr("   0: libc.so.6+0x"));
  EXPECT_TRUE(
      std::regex_search(app_log(), std::regex("watchdog: main thread not responding for \\d+ s; restarting hidden\n")))
      << app_log();
  auto copy = relaunched_copy(pid);
  ASSERT_TRUE(copy) << app_log();
  EXPECT_EQ(copy->args, relaunch_args(pid));
  end_copy(*copy);
}

TEST_F(RecoveryProgramTest, AHangInACrashLoopKeepsTheProcessWithOneEntry) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Three restarts are already on record, one more than in
  // ThirdRestartWithinTenMinutesStopsRelaunching, because this start has no --restarted and adds
  // none itself.
  write_text(data_folder() / "restarts.json",
             "[" + std::to_string(now - 120) + ", " + std::to_string(now - 60) + ", " + std::to_string(now) + "]");
  pid_t pid = start({}, {{"TOLVIK_TEST_PANIC", "hang"}, {"TOLVIK_TEST_PANIC_AFTER", "1"}});
  ASSERT_TRUE(wait_until([&] { return read_text(data_folder() / "hang.log").find("---\n") != std::string::npos; },
                         std::chrono::seconds(120)))
      << app_log();
  // A second entry would come with the next unanswered probe, at most 7 s later.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::string entry = read_text(data_folder() / "hang.log");
  EXPECT_TRUE(std::regex_match(
      entry,
      std::regex(kHangHead + "crash loop: not restarting\nstack:\n  \\(not captured: the process is kept\\)\n---\n")))
      << entry;
  // With no copy allowed the hung process is kept, unlike in the test above, where it ends with
  // code 3 after the relaunch.
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_FALSE(find_relaunch(pid).has_value());
}

TEST_F(RecoveryProgramTest, ATaggedInstallGetsAPendingConfirmationJobButNoRequestBeforeItIsReady) {
  kvtest::TlsServer service;
  // The service listens before the app starts, so a request sent too early would be recorded and
  // not just fail to connect. Without that, the empty list at the end would prove nothing.
  ASSERT_TRUE(service.start(47804));  // the test build's confirmation origin
  plat::Hive hive(root_ / "config" / "Tolvik" / "hkcu.json");
  // The name is written straight into the hive file of the private home before the start, where
  // the app looks for it. The log line, and the same name in workink.json, show that it was picked
  // up.
  ASSERT_TRUE(
      hive.write_string("Software\\Tolvik\\com.tolvik.kalvora", "InstallerName", "Kalvora-Setup (c-abc123-p).exe"));
  pid_t pid = start({});
  ASSERT_TRUE(wait_until([&] { return logged("workink: tagged install, confirm window until "); }, kStartLimit))
      << app_log();
  // Leaves time for an early request to arrive; the job file and the service must then agree that
  // there were no attempts.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string job = read_text(data_folder() / "workink.json");
  EXPECT_THAT(job, testing::HasSubstr("\"installer_name\": \"Kalvora-Setup (c-abc123-p).exe\""));
  EXPECT_THAT(job, testing::HasSubstr("\"state\": \"pending\""));
  EXPECT_THAT(job, testing::HasSubstr("\"attempts\": 0"));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "data" / "Tolvik" / "workink-confirmed.json"));
  kill(pid, SIGTERM);
  EXPECT_EQ(plat::wait_process(pid, 30'000).code, 0);
}
