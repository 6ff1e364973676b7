// The user's agreement on the consent screen: the record, "consent.json", the shell's consent
// slot, the older copy of it in the settings, and its removal from every copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/poison_mutex.hpp"
#include "platform/result.hpp"
#include "shell/storage/settings_store.hpp"

namespace tolvik {

inline constexpr std::uint32_t kCurrentConsentVersion = 2;

struct ConsentRecord {
  std::uint32_t version = 0;
  std::uint64_t accepted_at = 0;  // Unix seconds; JSON key "acceptedAt"
  std::optional<std::string> text;
  std::optional<std::string> locale;
  bool operator==(const ConsentRecord&) const = default;
};

// What decisions look at: only a record of the current version counts.
struct CurrentConsent {
  std::uint64_t accepted_at = 0;
  std::uint32_t version = 0;
  bool operator==(const CurrentConsent&) const = default;
};

// Keys in the order version, acceptedAt, text, locale; text and locale only when present.
nlohmann::ordered_json consent_to_json(const ConsentRecord& record);

// Reads a record from a parsed value: an object with "version" (u32) and "acceptedAt" (u64),
// optional "text"/"locale" (text or null), other keys ignored; or an array of 2 to 4 values in
// that order. Fails with the reason when the value does not fit. (Duplicate keys must be refused
// by the parser before; see plat::parse_json_strict.)
plat::Result<ConsentRecord> consent_from_json(const nlohmann::json& value);

// Serialises the record in the pretty form and writes it atomically. Returns the write error.
std::optional<std::string> write_consent_file(const std::filesystem::path& path, const ConsentRecord& record);

// The shell's consent slot: the path of "consent.json" and the stored record under its own lock.
class ConsentStore {
 public:
  ConsentStore(std::filesystem::path path, std::optional<ConsentRecord> record);
  ConsentStore(const ConsentStore&) = delete;
  ConsentStore& operator=(const ConsentStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Copy of the stored record, or none.
  std::optional<ConsentRecord> stored();
  // Replaces (or clears, with none) the stored record.
  void set(std::optional<ConsentRecord> record);

 private:
  std::filesystem::path path_;
  plat::PoisonMutex lock_;
  std::optional<ConsentRecord> record_;
};

std::optional<ConsentRecord> stored_consent(ConsentStore& store);
// accepted_at and version of the stored record when its version is the current one, else none.
std::optional<CurrentConsent> current_consent(ConsentStore& store);

// Setting keys that hold consent data.
inline constexpr const char* kConsentSettingKey = "shell.consent";
inline constexpr const char* kConsentTextSettingKey = "shell.consentText";

struct ConsentMigration {
  std::optional<ConsentRecord> record;  // none: there was nothing to migrate
  std::optional<std::string> note;      // the consent note, extended when a record was migrated
};

// When neither consent.json nor its backup gave a record: reads "shell.consent" from the settings
// (same rules as the file), takes "shell.consentText" as its text when it has none, writes it to
// consent_path and then to its backup (failures ignored) and extends the note:
// "consent migrated from settings.json to consent.json" or "{note}; consent migrated from settings.json".
// Without a readable setting: no record, the note unchanged.
ConsentMigration migrate_consent_from_settings(const SettingsMap& settings, const std::filesystem::path& consent_path,
                                               std::optional<std::string> consent_note);

// Takes the consent back from every copy, so that no backup can restore it at a later start:
// removes "shell.consent" from the settings and saves them, removes it from settings.bak.json
// too when that file holds it, deletes consent.bak.json and consent.json, and only then clears
// the slot. Other consent settings (text, locale, recorded) stay. A step that fails (a missing
// file is no failure) ends it with the error: the slot keeps the consent, which a later start
// would find again, and the settings' copy is put back where that still works.
std::optional<std::string> revoke_stored_consent(ConsentStore& consent, SettingsStore& settings);

}  // namespace tolvik
