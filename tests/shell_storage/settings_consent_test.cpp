/*
 * Follows settings and consent between the in-memory stores and the disk. settings_set and
 * settings_remove change the map and save the whole of it before they return, so the tests can
 * read the file right after a call. The consent tests cover which version counts, the move of a
 * record out of the settings, and revocation. Revoking has to clear consent.json, its backup and
 * the shell.consent entry in the settings and their backup, because a later start could restore
 * the record from what is left.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/load_with_backup.hpp"
#include "shell/storage/settings_store.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace tolvik;
using kvtest::read_text;
using kvtest::write_text;

TEST(SettingsStore, EverySetSavesTheWholeMapInByteOrder) {
  kvtest::ScratchDir dir;
  SettingsStore store(dir / "settings.json", {});
  // Byte order puts capitals before small letters, so Zed is written first although it is set
  // last.
  settings_set(store, "shell.autostartWanted", true);
  settings_set(store, "notifyAt80", false);
  settings_set(store, "Zed", "é");
  EXPECT_EQ(read_text(dir / "settings.json"),
            "{\n  \"Zed\": \"é\",\n  \"notifyAt80\": false,\n  \"shell.autostartWanted\": true\n}");
  EXPECT_EQ(settings_get(store, "notifyAt80"), nlohmann::json(false));
  EXPECT_EQ(settings_get_string(store, "Zed"), "é");
  // A boolean is not converted to text: the string getter gives no value although the key exists.
  EXPECT_FALSE(settings_get_string(store, "notifyAt80").has_value());
  EXPECT_FALSE(settings_get(store, "absent").has_value());

  settings_remove(store, "Zed");
  // Removing a key that is not there is allowed and leaves the other entries alone.
  settings_remove(store, "never there");
  EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"notifyAt80\": false,\n  \"shell.autostartWanted\": true\n}");
  EXPECT_FALSE(fs::exists(dir / "settings.bak.json"));  // saving never touches the backup
}

TEST(SettingsStore, ConcurrentSetsAllReachTheFile) {
  kvtest::ScratchDir dir;
  SettingsStore store(dir / "settings.json", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads with ten keys each give 80 distinct names, k0.0 to k7.9. If a save holding
      // an older copy of the map finished last, the file would have fewer.
      for (int i = 0; i < 10; ++i) settings_set(store, "k" + std::to_string(t) + "." + std::to_string(i), i);
    });
  }
  for (auto& th : threads) th.join();
  auto read = read_settings_file(dir / "settings.json");
  ASSERT_EQ(read.status, ReadStatus::Loaded);
  EXPECT_EQ(read.value.size(), 80u);
}

TEST(SettingsStore, PoisonedSaveLockIsIgnoredPoisonedMapLockPanics) {
  kvtest::ScratchDir dir;
  SettingsStore store(dir / "settings.json", {});
  // The panic unwinds while the save lock is held, and run_guarded reports it by returning false.
  // The next settings_set must still get the lock and write the file.
  bool finished = plat::run_guarded([&] {
    auto save = store.lock_save();
    plat::panic("during a save");
  });
  ASSERT_FALSE(finished);
  settings_set(store, "after", 1);
  EXPECT_EQ(read_text(dir / "settings.json"), "{\n  \"after\": 1\n}");

  // A panic inside with_map may leave the map half changed, so a later access panics too instead
  // of using it.
  ASSERT_FALSE(plat::run_guarded([&] { store.with_map([](SettingsMap&) { plat::panic("in the map"); }); }));
  EXPECT_FALSE(plat::run_guarded([&] { (void)settings_get(store, "after"); }));
}

TEST(ConsentStore, OnlyTheCurrentVersionCounts) {
  kvtest::ScratchDir dir;
  // A version 1 record is kept and comes back from stored_consent, but current_consent gives
  // nothing for it.
  ConsentStore store(dir / "consent.json", ConsentRecord{1, 10, {}, {}});
  EXPECT_EQ(stored_consent(store), (ConsentRecord{1, 10, {}, {}}));
  EXPECT_FALSE(current_consent(store).has_value());
  store.set(ConsentRecord{2, 20, "t", "de"});
  // CurrentConsent has the time first and the version second, the reverse of ConsentRecord.
  EXPECT_EQ(current_consent(store), (CurrentConsent{20, 2}));
  store.set(std::nullopt);
  EXPECT_FALSE(stored_consent(store).has_value());
}

TEST(MigrateConsent, FromTheOlderSettingWithItsText) {
  struct Case {
    const char* settings;
    const char* note_in;
    std::optional<ConsentRecord> record;
    std::optional<std::string> note;
  };
  // A text inside the record wins over shell.consentText, which is used only when the record has
  // none and is ignored when it is no string, like the 7. shell.consentLocale is not carried over.
  // An incomplete record, or a text alone, migrates nothing and returns the incoming note
  // unchanged. With a migration, an incoming note comes first and a shorter sentence follows after
  // a semicolon.
  const Case cases[] = {
      {R"({"shell.consent":{"version":2,"acceptedAt":5},"shell.consentText":"T","shell.consentLocale":"de"})", nullptr,
       ConsentRecord{2, 5, "T", std::nullopt}, "consent migrated from settings.json to consent.json"},
      {R"({"shell.consent":{"version":2,"acceptedAt":5,"text":"own"},"shell.consentText":"T"})", "consent.json was X",
       ConsentRecord{2, 5, "own", std::nullopt}, "consent.json was X; consent migrated from settings.json"},
      {R"({"shell.consent":[1,5],"shell.consentText":7})", nullptr, ConsentRecord{1, 5, {}, {}},
       "consent migrated from settings.json to consent.json"},
      {R"({"shell.consent":{"version":2}})", "kept", std::nullopt, "kept"},
      {R"({"shell.consentText":"T"})", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    kvtest::ScratchDir dir;
    auto settings = nlohmann::json::parse(c.settings).get<SettingsMap>();
    auto out = migrate_consent_from_settings(settings, dir / "consent.json",
                                             c.note_in ? std::optional<std::string>(c.note_in) : std::nullopt);
    EXPECT_EQ(out.record, c.record);
    EXPECT_EQ(out.note, c.note);
    EXPECT_EQ(fs::exists(dir / "consent.json"), c.record.has_value());
    if (c.record) {
      EXPECT_EQ(read_consent_file(dir / "consent.json").value, *c.record);
      // Migration writes the backup along with the file, so the record has a second copy from the
      // start.
      EXPECT_EQ(read_consent_file(dir / "consent.bak.json").value, *c.record);
    }
  }
}

TEST(RevokeConsent, LeavesNoCopyThatALaterStartCouldRestore) {
  kvtest::ScratchDir dir;
  const ConsentRecord record{2, 99, "T", "fr"};
  // The consent starts out in four places: both consent files here and both settings files below.
  ASSERT_FALSE(write_consent_file(dir / "consent.json", record));
  ASSERT_FALSE(write_consent_file(dir / "consent.bak.json", record));
  const char* settings_text =
      R"({"notifyAt80":true,"shell.consent":{"version":2,"acceptedAt":99},"shell.consentText":"T"})";
  write_text(dir / "settings.json", settings_text);
  write_text(dir / "settings.bak.json", settings_text);

  auto settings_loaded = load_settings_with_backup(dir / "settings.json");
  SettingsStore settings(dir / "settings.json", settings_loaded.value);
  ConsentStore consent(dir / "consent.json", record);
  // An empty result means that no error was met.
  EXPECT_EQ(revoke_stored_consent(consent, settings), std::nullopt);

  EXPECT_FALSE(stored_consent(consent).has_value());
  EXPECT_FALSE(fs::exists(dir / "consent.json"));
  EXPECT_FALSE(fs::exists(dir / "consent.bak.json"));
  EXPECT_FALSE(settings_get(settings, "shell.consent").has_value());
  // The text may stay: without shell.consent it migrates nothing, as the last row of the migration
  // table shows.
  EXPECT_EQ(settings_get(settings, "shell.consentText"), nlohmann::json("T"));

  // Next start with settings.json lost: the backup and the migration find nothing.
  fs::remove(dir / "settings.json");
  auto next = load_settings_with_backup(dir / "settings.json");
  // notifyAt80 proves that the map came from the backup and not from an empty start, so the absent
  // shell.consent shows that the backup was cleared as well.
  EXPECT_TRUE(next.value.count("notifyAt80"));
  EXPECT_FALSE(next.value.count("shell.consent"));
  auto next_consent = load_consent_with_backup(dir / "consent.json");
  EXPECT_FALSE(next_consent.value.has_value());
  EXPECT_FALSE(migrate_consent_from_settings(next.value, dir / "consent.json", std::nullopt).record.has_value());
}
