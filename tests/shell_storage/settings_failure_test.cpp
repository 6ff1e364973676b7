// Saves and revocations that fail: memory and disk stay in step, and the caller hears of it.
#include <gtest/gtest.h>

#include "platform/strict_json.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/file_ops.hpp"
#include "shell/storage/load_with_backup.hpp"
#include "shell/storage/settings_store.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace tolvik {
namespace {

namespace fs = std::filesystem;
using kvtest::read_text;
using kvtest::write_text;

// A change that did not reach the disk is not kept either: the next successful save would
// otherwise write it behind the caller's back.
TEST(SettingsStore, FailedSaveLeavesMemoryAndDiskAsTheyWere) {
  const char* const kept = "{\n  \"a\": 1\n}";
  struct Case {
    const char* name;
    void (*block)(const fs::path& dir);
    void (*unblock)(const fs::path& dir);
  } cases[] = {
      {"temporary file is a folder", [](const fs::path& d) { fs::create_directories(d / "settings.tmp" / "x"); },
       [](const fs::path& d) { fs::remove_all(d / "settings.tmp"); }},
      {"target is a folder",
       [](const fs::path& d) {
         fs::rename(d / "settings.json", d / "moved.json");
         fs::create_directories(d / "settings.json" / "x");
       },
       [](const fs::path& d) {
         fs::remove_all(d / "settings.json");
         fs::rename(d / "moved.json", d / "settings.json");
       }},
  };
  using Change = std::optional<std::string> (*)(SettingsStore&);
  const Change changes[] = {[](SettingsStore& st) { return settings_set(st, "a", 2); },
                            [](SettingsStore& st) { return settings_set(st, "b", true); },
                            [](SettingsStore& st) { return settings_remove(st, "a"); }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::ScratchDir dir;
    SettingsStore store(dir / "settings.json", {});
    ASSERT_FALSE(settings_set(store, "a", 1));
    c.block(dir.path());
    for (Change change : changes) {
      auto error = change(store);
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("settings."), std::string::npos) << *error;
      EXPECT_EQ(error->find(dir.path().string()), std::string::npos) << "the page must not see the folder: " << *error;
      EXPECT_EQ(settings_get(store, "a"), nlohmann::json(1));
      EXPECT_FALSE(settings_get(store, "b"));
    }
    c.unblock(dir.path());
    EXPECT_EQ(read_text(dir / "settings.json"), kept);
    ASSERT_FALSE(settings_set(store, "c", 3));
    EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"a\": 1,\n  \"c\": 3\n}");
  }
}

nlohmann::json nested(int depth) {
  nlohmann::json value = 0;
  for (int i = 0; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

// What is saved is what the next start can read: the strict reader's depth limit counts the
// settings object itself, and its size cap holds for the whole file.
TEST(SettingsStore, RefusesWhatTheStartUpReaderWouldRefuse) {
  kvtest::ScratchDir dir;
  SettingsStore store(dir / "settings.json", {});
  ASSERT_FALSE(settings_set(store, "deepest", nested(plat::kMaxJsonDepth - 1)));
  auto read = read_settings_file(dir / "settings.json");
  ASSERT_EQ(read.status, ReadStatus::Loaded) << read.error;
  EXPECT_EQ(read.value.at("deepest"), nested(plat::kMaxJsonDepth - 1));
  const std::string before = read_text(dir / "settings.json");

  auto too_deep = settings_set(store, "deeper", nested(plat::kMaxJsonDepth));
  ASSERT_TRUE(too_deep.has_value());
  EXPECT_NE(too_deep->find("nests too deeply"), std::string::npos) << *too_deep;
  // A value this deep would make a pretty file of hundreds of MiB; it is refused before that.
  EXPECT_TRUE(settings_set(store, "hostile", nested(20'000)).has_value());
  auto too_big = settings_set(store, "big", std::string(kMaxStoredFileBytes, 'x'));
  ASSERT_TRUE(too_big.has_value());
  EXPECT_NE(too_big->find("larger than"), std::string::npos) << *too_big;

  for (const char* key : {"deeper", "hostile", "big"}) EXPECT_FALSE(settings_get(store, key)) << key;
  EXPECT_EQ(read_text(dir / "settings.json"), before);
}

// A revocation that cannot finish says so, and the consent holds as a later start would find it.
TEST(RevokeConsent, FailureIsReportedAndTheConsentStays) {
  const ConsentRecord record{2, 99, "T", "fr"};
  const char* settings_text = "{\n  \"shell.consent\": {\n    \"acceptedAt\": 99,\n    \"version\": 2\n  }\n}";
  struct Case {
    const char* name;
    void (*block)(const fs::path& dir);
    bool files_untouched;
  } cases[] = {
      {"settings cannot be saved", [](const fs::path& d) { fs::create_directories(d / "settings.tmp" / "x"); }, true},
      {"settings backup cannot be saved",
       [](const fs::path& d) { fs::create_directories(d / "settings.bak.tmp" / "x"); }, true},
      {"consent backup cannot be removed",
       [](const fs::path& d) {
         fs::remove(d / "consent.bak.json");
         fs::create_directories(d / "consent.bak.json" / "x");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::ScratchDir dir;
    ASSERT_FALSE(write_consent_file(dir / "consent.json", record));
    ASSERT_FALSE(write_consent_file(dir / "consent.bak.json", record));
    write_text(dir / "settings.json", settings_text);
    write_text(dir / "settings.bak.json", settings_text);
    SettingsStore settings(dir / "settings.json", load_settings_with_backup(dir / "settings.json").value);
    ConsentStore consent(dir / "consent.json", record);
    c.block(dir.path());

    auto error = revoke_stored_consent(consent, settings);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->find(dir.path().string()), std::string::npos) << *error;
    EXPECT_EQ(stored_consent(consent), record);
    EXPECT_TRUE(settings_get(settings, "shell.consent").has_value());
    EXPECT_EQ(read_text(dir / "settings.json"), settings_text);
    EXPECT_EQ(read_consent_file(dir / "consent.json").value, record);
    if (c.files_untouched) {
      EXPECT_EQ(read_text(dir / "settings.bak.json"), settings_text);
      EXPECT_EQ(read_consent_file(dir / "consent.bak.json").value, record);
    }
  }
}

}  // namespace
}  // namespace tolvik
