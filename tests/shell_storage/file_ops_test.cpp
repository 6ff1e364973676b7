/*
 * Exercises the storage helpers, mostly against real files: how a temporary or backup name is
 * derived, how JSON is laid out as text, and how files are read and replaced. The disk tests each
 * work in their own ScratchDir, whose destructor removes the folder. write_file_atomic returns an
 * optional error text, so has_value() or a true condition means failure. It goes through a sibling
 * file ending in .tmp, which is why the tests look for leftovers there, plant a link under that
 * name and let processes and threads compete for it.
 */
#include "shell/storage/file_ops.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/flush_queue.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace tolvik;
using kvtest::read_text;
using kvtest::write_text;

TEST(SiblingPath, UsesTheStemRule) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* expected;
  };
  // The suffix replaces only the last extension, so settings.bak.json with .tmp gives
  // settings.bak.tmp. A leading dot belongs to the name and starts no extension, a trailing slash
  // is ignored, and a path without a file name ("..", "/" or empty) falls back to the stem
  // settings.
  const Case cases[] = {
      {"/d/settings.json", ".bak.json", "/d/settings.bak.json"},
      {"/d/settings.json", ".tmp", "/d/settings.tmp"},
      {"/d/settings.bak.json", ".tmp", "/d/settings.bak.tmp"},
      {"report.json", ".tmp", "report.tmp"},
      {"/d/archive.tar.gz", ".tmp", "/d/archive.tar.tmp"},
      {"/d/.hidden", ".tmp", "/d/.hidden.tmp"},
      {"/d/noext", ".tmp", "/d/noext.tmp"},
      {"/d/x/", ".tmp", "/d/x.tmp"},
      {"/d/..", ".tmp", "/d/../settings.tmp"},
      {"", ".tmp", "settings.tmp"},
      {"/", ".tmp", "/settings.tmp"},
      {"/d/consent.json", ".corrupt-17.json", "/d/consent.corrupt-17.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sibling_path(c.path, c.suffix).string(), c.expected) << c.path;
  }
  // The byte FF is not valid UTF-8 and comes back as the three bytes of U+FFFD, so a derived name
  // can differ from the bytes of the original.
  EXPECT_EQ(sibling_path("/d/bad\xFF.json", ".tmp").string(), "/d/bad\xEF\xBF\xBD.tmp");
  EXPECT_EQ(file_name_lossy("/d/settings.json"), "settings.json");
  EXPECT_EQ(file_name_lossy("/d/.."), "");
}

TEST(StripBom, RemovesOneLeadingMark) {
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF{}"), "{}");
  // Only the first of two marks goes; the second is content. Two of the three bytes are no mark
  // and stay.
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(strip_bom("{}"), "{}");
  EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF"), "");
  // strip_bom_bytes tells the cases apart: no value when there was no mark, the remaining bytes
  // when there was one.
  EXPECT_FALSE(strip_bom_bytes("{}").has_value());
  EXPECT_EQ(strip_bom_bytes("\xEF\xBB\xBFx").value(), "x");
}

TEST(PrettyJson, IsTheExactFileForm) {
  nlohmann::json value = nlohmann::json::parse(R"({"shell.autostartWanted":true,"notifyAt80":false,"Zeta":1,
      "e":{},"l":[],"n":[1,{"k":null}],"t":"Grüße \"q\" \\ \u0001/"})");
  // Keys come out in byte order, so Zeta is first although the input has it third. Empty
  // containers stay on one line, non-ASCII text and the slash are not escaped, and no newline
  // follows the last brace.
  const std::string expected =
      "{\n"
      "  \"Zeta\": 1,\n"
      "  \"e\": {},\n"
      "  \"l\": [],\n"
      "  \"n\": [\n"
      "    1,\n"
      "    {\n"
      "      \"k\": null\n"
      "    }\n"
      "  ],\n"
      "  \"notifyAt80\": false,\n"
      "  \"shell.autostartWanted\": true,\n"
      "  \"t\": \"Grüße \\\"q\\\" \\\\ \\u0001/\"\n"
      "}";
  EXPECT_EQ(pretty_json(value), expected);
  EXPECT_EQ(pretty_json(nlohmann::json::object()), "{}");
  EXPECT_EQ(pretty_json(nlohmann::json::array()), "[]");

  // ordered_json keeps insertion order; sorting would put acceptedAt before version.
  nlohmann::ordered_json ordered;
  ordered["version"] = 2;
  ordered["acceptedAt"] = 5;
  EXPECT_EQ(pretty_json(ordered), "{\n  \"version\": 2,\n  \"acceptedAt\": 5\n}");
  // Invalid UTF-8 in a value must not stop a save.
  EXPECT_EQ(pretty_json(nlohmann::json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(WriteFileAtomic, CreatesParentsReplacesAndLeavesNoTemporary) {
  kvtest::ScratchDir dir;
  fs::path path = dir / "a/b/settings.json";
  ASSERT_FALSE(write_file_atomic(path, "one").has_value());
  // The first write had to create both folders; this one meets an existing file and must replace
  // it.
  ASSERT_FALSE(write_file_atomic(path, "two").has_value());
  EXPECT_EQ(read_text(path), "two");
  EXPECT_FALSE(fs::exists(dir / "a/b/settings.tmp"));
  // Exactly one entry may remain, which also catches a leftover under a name other than
  // settings.tmp.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, FailureReportsAndKeepsTheOldFile) {
  kvtest::ScratchDir dir;
  // A regular file stands where a parent folder is needed, so the folder cannot be created, and
  // the error has to name the path.
  write_text(dir / "blocker", "x");
  auto err = write_file_atomic(dir / "blocker/settings.json", "data");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("blocker"), std::string::npos) << *err;

  // A target that is a folder cannot be replaced; the error says so and the folder stays.
  fs::create_directory(dir / "settings.json");
  EXPECT_TRUE(write_file_atomic(dir / "settings.json", "data").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
}

namespace {

// An atomic write replaces the file, so an unchanged inode means no write happened.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(WriteFileIfChanged, SkipsOnlyTheVeryContentItHolds) {
  kvtest::ScratchDir dir;
  fs::path path = dir / "update-state.json";
  // Turns the variant into one word, or into "error: " plus the message, so the steps below
  // compare plain text.
  auto outcome = [&](std::string_view bytes) {
    auto r = write_file_if_changed(path, bytes);
    return std::holds_alternative<WriteOutcome>(r)
               ? std::get<WriteOutcome>(r) == WriteOutcome::Written ? "written" : "unchanged"
               : "error: " + std::get<std::string>(r);
  };
  EXPECT_EQ(outcome("{}"), "written");  // missing
  ino_t first = inode_of(path);
  EXPECT_EQ(outcome("{}"), "unchanged");
  EXPECT_EQ(inode_of(path), first);
  // This step and the next would be skipped wrongly if only the common length were compared.
  EXPECT_EQ(outcome("{} "), "written");  // the old content is a prefix of the new
  EXPECT_EQ(outcome("{"), "written");    // and the other way round
  // Empty bytes still replace the one-byte file, and once it is empty the same call changes
  // nothing.
  EXPECT_EQ(outcome(""), "written");
  EXPECT_EQ(read_text(path), "");
  EXPECT_EQ(outcome(""), "unchanged");

  fs::remove(path);
  // With a folder at the path the result must carry an error rather than claim that the content is
  // unchanged.
  fs::create_directory(path);
  EXPECT_EQ(outcome("{}").rfind("error: ", 0), 0u);
}

// "Soon" leaves only the flush for later: an app that dies right after the call still leaves
// the new content behind, whole, for its next start.
TEST(WriteFileAtomic, SoonIsInPlaceForAnEndRightAfter) {
  kvtest::ScratchDir dir;
  fs::path path = dir / "restarts.json";
  write_text(path, "[1]");
  // The child writes and then ends itself with SIGKILL, which runs no destructor, exit handler or
  // pending work, so the parent reads exactly what the call itself had put in place.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = !write_file_atomic(path, "[1,2]", Durability::Soon).has_value();
    // Death by signal means that the write succeeded, a normal exit with 1 that it failed;
    // WIFSIGNALED below tells them apart.
    if (ok) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write failed";
  EXPECT_EQ(read_text(path), "[1,2]");
  EXPECT_FALSE(fs::exists(dir / "restarts.tmp"));

  // The parent, which lives on, writes the same way: the content is readable at once, and
  // flush_queued, given a limit of ten seconds, must return true.
  ASSERT_FALSE(write_file_atomic(path, "[3]", Durability::Soon).has_value());
  EXPECT_EQ(read_text(path), "[3]");
  EXPECT_TRUE(plat::flush_queued(std::chrono::seconds(10)));
}

TEST(WriteFileAtomic, NeverWritesThroughAPlantedTemporarySymlink) {
  kvtest::ScratchDir dir;
  write_text(dir / "victim", "precious");
  write_text(dir / "settings.json", "old");
  // The temporary name for settings.json is settings.tmp. Opening it through the link would
  // overwrite victim, so the write has to fail and leave both files as they were.
  fs::create_symlink(dir / "victim", dir / "settings.tmp");
  EXPECT_TRUE(write_file_atomic(dir / "settings.json", "new").has_value());
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_EQ(read_text(dir / "settings.json"), "old");
}

namespace {

// One letter repeated 200,000 times, so a short file or a mix of two writers shows in the bytes
// alone.
std::string content_of(char tag) { return std::string(200'000, tag); }

// The size test comes first, so bytes[0] is not read from an empty string. The first letter must
// be one the caller expects, and the rest must equal it.
bool is_whole(const std::string& bytes, const std::set<char>& tags) {
  if (bytes.size() != 200'000) return false;
  if (!tags.count(bytes[0])) return false;
  return bytes.find_first_not_of(bytes[0]) == std::string::npos;
}

}  // namespace

TEST(WriteFileAtomic, ConcurrentWritersAndReadersSeeOnlyWholeFiles) {
  kvtest::ScratchDir dir;
  fs::path path = dir / "settings.json";
  // A whole file is in place before the reader starts, so even a Missing result counts as torn: a
  // replacement may leave no gap.
  ASSERT_FALSE(write_file_atomic(path, content_of('a')).has_value());

  // Two writer processes (forked before any thread starts) and two writer threads: the lock on
  // the temporary file must hold across processes, the in-process one within this process.
  std::vector<pid_t> children;
  for (char tag : {'b', 'c'}) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 40; ++i) {
        // _exit ends the child without unwinding, so its copy of dir does not remove the folder
        // the parent still uses.
        if (write_file_atomic(path, content_of(tag))) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      FileBytes got = read_file_bytes(path);
      if (got.status != ReadStatus::Loaded || !is_whole(got.bytes, {'a', 'b', 'c', 'd', 'e'})) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char tag : {'d', 'e'}) {
    // tag is captured by value because the loop variable does not outlive its pass, while the
    // thread does.
    writers.emplace_back([&, tag] {
      for (int i = 0; i < 40; ++i) {
        if (write_file_atomic(path, content_of(tag))) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The flag is set only after threads and children have finished, so the reader keeps reading
  // while any of them still writes.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  // 'a' is not in this set: after 160 later writes the first content cannot remain.
  EXPECT_TRUE(is_whole(read_text(path), {'b', 'c', 'd', 'e'}));
}

TEST(ReadFileBytes, HostileEntriesAreUnreadableNotFatal) {
  kvtest::ScratchDir dir;
  EXPECT_EQ(read_file_bytes(dir / "nothing").status, ReadStatus::Missing);
  // A link whose target is absent reads the same as no file, not as damage.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(read_file_bytes(dir / "dangling").status, ReadStatus::Missing);

  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_file_bytes(dir / "folder").status, ReadStatus::Unreadable);

  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  FileBytes fifo = read_file_bytes(dir / "fifo");
  EXPECT_EQ(fifo.status, ReadStatus::Unreadable);
  EXPECT_EQ(fifo.error, "not a regular file");

  write_text(dir / "big", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes are refused against 99, with no partial bytes handed back,
  // and load against 100.
  FileBytes big = read_file_bytes(dir / "big", 99);
  EXPECT_EQ(big.status, ReadStatus::Unreadable);
  EXPECT_TRUE(big.bytes.empty());
  EXPECT_EQ(read_file_bytes(dir / "big", 100).bytes.size(), 100u);
}

TEST(WriteFileAtomic, TargetsSharingAStemShareTheTemporaryFileSafely) {
  kvtest::ScratchDir dir;
  std::atomic<int> failures{0};
  // Both targets lose their extension and meet at report.tmp. If the lock were released between
  // filling and renaming it, one writer's letter could land under the other's name, which the
  // one-letter sets below would show.
  auto writer = [&](const char* name, char tag) {
    for (int i = 0; i < 40; ++i) {
      if (write_file_atomic(dir / name, content_of(tag))) ++failures;
    }
  };
  std::thread a(writer, "report.json", 'j');
  std::thread b(writer, "report.xml", 'x');
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(is_whole(read_text(dir / "report.json"), {'j'}));
  EXPECT_TRUE(is_whole(read_text(dir / "report.xml"), {'x'}));
  EXPECT_FALSE(fs::exists(dir / "report.tmp"));
}
