/*
 * Runs the settings and consent loaders over files in good, missing and damaged states and checks
 * the returned value, the note, the bytes left on disk and the copy kept aside. A good main file
 * wins and the backup is brought in line with it. Otherwise a damaged file is renamed with the
 * clock's seconds in its name, and a readable backup is written back in its place. The clock is a
 * parameter, so a fixed one makes those names predictable.
 */
#include "shell/storage/load_with_backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/shell_storage/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace tolvik;
using kvtest::read_text;
using kvtest::write_text;

namespace {

constexpr std::uint64_t kNow = 1700000000;
// The value ends up in the name of a damaged copy, as in settings.corrupt-1700000000.json.
SecondsClock fixed_clock() {
  return [] { return kNow; };
}

// What place() puts on disk before the load, not the status a reader returns.
enum class State { Loaded, Missing, Unreadable };

// The two contents differ in their key, so the key in the result shows which one was used. Both
// are compact, so a restored file, which is written indented, can be told from a plain copy.
const char* kFileBytes = R"({"a":1})";
const char* kBakBytes = R"({"b":2})";
// Valid JSON of the wrong kind: it parses, but settings need an object.
const char* kDamaged = "[]";

// Missing writes nothing and relies on the folder being new; Unreadable ignores loaded_bytes.
void place(const fs::path& path, State state, const char* loaded_bytes) {
  if (state == State::Loaded) write_text(path, loaded_bytes);
  if (state == State::Unreadable) write_text(path, kDamaged);
}

}  // namespace

TEST(LoadSettingsWithBackup, EveryCombinationOfFileAndBackup) {
  const std::string unreadable =
      "settings.json was unreadable (expected a JSON object, found array); kept as "
      "settings.corrupt-1700000000.json";
  struct Case {
    State file, bak;
    std::optional<std::string> value_key;  // "a" = the file's content, "b" = the backup's, none = empty
    std::optional<std::string> note;
    std::optional<std::string> file_after;  // bytes of settings.json afterwards, none = absent
    std::optional<std::string> bak_after;
    bool corrupt_kept;
  };
  // Restoring writes the parsed value again in the pretty form, so the bytes differ from the
  // compact {"b":2} that stays in the backup.
  const std::string restored_b = "{\n  \"b\": 2\n}";
  // With a good file the backup ends up byte for byte equal to it, whatever it held before. A
  // damaged backup is not reported and stays where it is when the main file gives nothing to
  // replace it with. If neither copy can be used, settings.json is absent afterwards, and no empty
  // file is created.
  const Case cases[] = {
      {State::Loaded, State::Loaded, "a", std::nullopt, kFileBytes, kFileBytes, false},
      {State::Loaded, State::Missing, "a", std::nullopt, kFileBytes, kFileBytes, false},
      {State::Loaded, State::Unreadable, "a", std::nullopt, kFileBytes, kFileBytes, false},
      {State::Missing, State::Loaded, "b", "settings.json was missing; restored from settings.bak.json", restored_b,
       kBakBytes, false},
      {State::Missing, State::Missing, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {State::Missing, State::Unreadable, std::nullopt, std::nullopt, std::nullopt, kDamaged, false},
      {State::Unreadable, State::Loaded, "b", unreadable + "; restored from settings.bak.json", restored_b, kBakBytes,
       true},
      {State::Unreadable, State::Missing, std::nullopt, unreadable, std::nullopt, std::nullopt, true},
      {State::Unreadable, State::Unreadable, std::nullopt, unreadable, std::nullopt, kDamaged, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    // A new folder for each row, since rows leave restored files and damaged copies behind.
    kvtest::ScratchDir dir;
    const fs::path path = dir / "settings.json", bak = dir / "settings.bak.json";
    place(path, c.file, kFileBytes);
    place(bak, c.bak, kBakBytes);

    auto loaded = load_settings_with_backup(path, fixed_clock());

    if (c.value_key) {
      EXPECT_EQ(loaded.value.size(), 1u);
      EXPECT_TRUE(loaded.value.count(*c.value_key));
    } else {
      EXPECT_TRUE(loaded.value.empty());
    }
    // Comparing the optionals also checks that there is no note where none is expected.
    EXPECT_EQ(loaded.note, c.note);
    EXPECT_EQ(fs::exists(path), c.file_after.has_value());
    if (c.file_after) {
      EXPECT_EQ(read_text(path), *c.file_after);
    }
    EXPECT_EQ(fs::exists(bak), c.bak_after.has_value());
    if (c.bak_after) {
      EXPECT_EQ(read_text(bak), *c.bak_after);
    }
    const fs::path corrupt = dir / "settings.corrupt-1700000000.json";
    EXPECT_EQ(fs::exists(corrupt), c.corrupt_kept);
    if (c.corrupt_kept) {
      EXPECT_EQ(read_text(corrupt), kDamaged);
    }
    EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
  }
}

TEST(LoadSettingsWithBackup, EqualBackupIsNotRewritten) {
  kvtest::ScratchDir dir;
  write_text(dir / "settings.json", kFileBytes);
  write_text(dir / "settings.bak.json", kFileBytes);
  struct stat before {
  }, after{};
  // The inode is taken before and after the load, since equal bytes alone would not show whether
  // the backup was written again.
  ASSERT_EQ(stat((dir / "settings.bak.json").c_str(), &before), 0);
  load_settings_with_backup(dir / "settings.json", fixed_clock());
  ASSERT_EQ(stat((dir / "settings.bak.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // an atomic write would have put a new file in place
}

TEST(LoadSettingsWithBackup, AnEarlierDamagedCopyIsNeverOverwritten) {
  kvtest::ScratchDir dir;
  // The fixed clock gives the second of an earlier damage, so the usual name is taken and the new
  // copy gets -2 before its extension.
  write_text(dir / "settings.corrupt-1700000000.json", "first damage");
  write_text(dir / "settings.json", "second damage");
  auto loaded = load_settings_with_backup(dir / "settings.json", fixed_clock());
  EXPECT_EQ(read_text(dir / "settings.corrupt-1700000000.json"), "first damage");
  EXPECT_EQ(read_text(dir / "settings.corrupt-1700000000-2.json"), "second damage");
  ASSERT_TRUE(loaded.note);
  EXPECT_TRUE(loaded.note->ends_with("kept as settings.corrupt-1700000000-2.json")) << *loaded.note;
}

TEST(LoadSettingsWithBackup, HostileFilesAreKeptAsideAndNeverHang) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so the folder has to come
    // in as an argument.
    void (*make)(const fs::path& dir);
  };
  const Case cases[] = {
      {"binary",
       [](const fs::path& d) {
         // The literal is split because the E of ELF would be read as a further hex digit of \x7F.
         // The explicit length 7 keeps the zero byte and the two after it, where a C string would
         // end after four.
         write_text(d / "settings.json", std::string("\x7F"
                                                     "ELF\x00\x01\xFF",
                                                     7));
       }},
      {"huge",
       [](const fs::path& d) {
         write_text(d / "settings.json", "{}");
         // One byte past the limit, reached by extending the file instead of building a string of
         // that size.
         fs::resize_file(d / "settings.json", kMaxStoredFileBytes + 1);
       }},
      {"fifo", [](const fs::path& d) { mkfifo((d / "settings.json").c_str(), 0600); }},
      {"folder", [](const fs::path& d) { fs::create_directory(d / "settings.json"); }},
      {"symlink to garbage",
       [](const fs::path& d) {
         write_text(d / "elsewhere", "not json");
         fs::create_symlink(d / "elsewhere", d / "settings.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::ScratchDir dir;
    c.make(dir.path());
    // A good backup is present in each case, so the load must end with its value whatever stands
    // at the main path.
    write_text(dir / "settings.bak.json", kBakBytes);
    auto loaded = load_settings_with_backup(dir / "settings.json", fixed_clock());
    EXPECT_TRUE(loaded.value.count("b"));
    ASSERT_TRUE(loaded.note);
    EXPECT_TRUE(loaded.note->starts_with("settings.json was unreadable (")) << *loaded.note;
    EXPECT_TRUE(loaded.note->ends_with("; kept as settings.corrupt-1700000000.json; restored from settings.bak.json"))
        << *loaded.note;
    // The damaged entry itself moved aside (for a symlink: the link, so its target is untouched).
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "settings.corrupt-1700000000.json")));
    // Reading the path works again, also where a fifo, a folder or a link stood before.
    EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"b\": 2\n}");
  }
}

TEST(LoadSettingsWithBackup, SymlinkToAGoodFileLoadsAndBacksUpItsContent) {
  kvtest::ScratchDir dir;
  write_text(dir / "real.json", kFileBytes);
  fs::create_symlink(dir / "real.json", dir / "settings.json");
  // The link counts as the file it points to: the content is loaded and copied to the backup, and
  // the link itself is not replaced by a regular file.
  auto loaded = load_settings_with_backup(dir / "settings.json", fixed_clock());
  EXPECT_TRUE(loaded.value.count("a"));
  EXPECT_EQ(read_text(dir / "settings.bak.json"), kFileBytes);
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
}

TEST(LoadConsentWithBackup, RestoresInTheConsentFormAndKeepsTheDamagedFile) {
  kvtest::ScratchDir dir;
  write_text(dir / "consent.json", R"({"version":2})");
  // The backup holds the positional form: version, time, text. Restoring writes it as an object
  // with named keys and leaves out the absent locale.
  write_text(dir / "consent.bak.json", R"([2,1600000000,"T"])");
  auto loaded = load_consent_with_backup(dir / "consent.json", fixed_clock());
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(loaded.value, (ConsentRecord{2, 1600000000, "T", std::nullopt}));
  EXPECT_EQ(loaded.note,
            "consent.json was unreadable (missing field \"acceptedAt\"); kept as "
            "consent.corrupt-1700000000.json; restored from consent.bak.json");
  EXPECT_EQ(read_text(dir / "consent.json"),
            "{\n  \"version\": 2,\n  \"acceptedAt\": 1600000000,\n  \"text\": \"T\"\n}");
  EXPECT_EQ(read_text(dir / "consent.corrupt-1700000000.json"), R"({"version":2})");

  // Neither file present is a normal start and not damage, so there is no record and no note
  // either.
  kvtest::ScratchDir empty;
  auto none = load_consent_with_backup(empty / "consent.json", fixed_clock());
  EXPECT_FALSE(none.value.has_value());
  EXPECT_FALSE(none.note.has_value());
}
