/*
 * Carries the consent record between JSON, its files and the slot in memory. Reading checks the
 * type and range of each known value and stops at the first one that doesn't fit. Migration turns
 * the copy in the settings into consent.json and its backup and hands the record back without
 * touching the slot. Revocation goes through the settings, their backup, the consent backup and
 * the consent file, and clears the slot last, so an error on the way leaves the slot as it was.
 */
#include "shell/storage/consent.hpp"

#include <fmt/format.h>

#include <limits>

#include "shell/storage/file_ops.hpp"
#include "shell/storage/load_with_backup.hpp"

namespace tolvik {
namespace fs = std::filesystem;

nlohmann::ordered_json consent_to_json(const ConsentRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = record.version;
  out["acceptedAt"] = record.accepted_at;
  if (record.text) out["text"] = *record.text;
  if (record.locale) out["locale"] = *record.locale;
  return out;
}

namespace {

const char* type_name(const nlohmann::json& v) { return v.type_name(); }

// Writes out only on success. The JSON library keeps the signed, unsigned and floating kinds
// apart, so -1 and 2.0 are both refused as not unsigned, and the message shows the number itself;
// for other kinds it names the type.
plat::Status<> read_u64(const nlohmann::json& v, const char* field, std::uint64_t max, std::uint64_t& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    return plat::fail(v.is_number_unsigned() ? fmt::format("\"{}\" is out of range", field)
                                             : fmt::format("\"{}\" must be an unsigned integer, found {}", field,
                                                           v.is_number() ? v.dump() : type_name(v)));
  }
  out = v.get<std::uint64_t>();
  return plat::kOk;
}

// A null counts as no text, the same result as leaving the key out.
plat::Status<> read_opt_text(const nlohmann::json& v, const char* field, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return plat::kOk;
  }
  if (!v.is_string()) return plat::fail(fmt::format("\"{}\" must be a string or null, found {}", field, type_name(v)));
  out = v.get<std::string>();
  return plat::kOk;
}

}  // namespace

plat::Result<ConsentRecord> consent_from_json(const nlohmann::json& value) {
  constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint64_t>::max();
  ConsentRecord record;
  std::uint64_t version = 0;
  plat::Status<> ok = plat::kOk;
  // Both required keys are looked up before either value is read, so a missing key is reported
  // ahead of a wrong type.
  if (value.is_object()) {
    auto v = value.find("version");
    auto a = value.find("acceptedAt");
    if (v == value.end()) return plat::fail(std::string("missing field \"version\""));
    if (a == value.end()) return plat::fail(std::string("missing field \"acceptedAt\""));
    if (!(ok = read_u64(*v, "version", kMaxVersion, version))) return plat::fail(ok.error());
    if (!(ok = read_u64(*a, "acceptedAt", kMaxTime, record.accepted_at))) return plat::fail(ok.error());
    if (auto t = value.find("text"); t != value.end() && !(ok = read_opt_text(*t, "text", record.text))) {
      return plat::fail(ok.error());
    }
    if (auto l = value.find("locale"); l != value.end() && !(ok = read_opt_text(*l, "locale", record.locale))) {
      return plat::fail(ok.error());
    }
  } else if (value.is_array()) {
    // Positions stand for the keys: [2, 1700000000, null, "en"] gives version 2, that time, no
    // text and the locale "en". The size check also makes the first two index reads below valid.
    if (value.size() < 2 || value.size() > 4) {
      return plat::fail(fmt::format("expected an array of 2 to 4 elements, found {}", value.size()));
    }
    if (!(ok = read_u64(value[0], "version", kMaxVersion, version))) return plat::fail(ok.error());
    if (!(ok = read_u64(value[1], "acceptedAt", kMaxTime, record.accepted_at))) return plat::fail(ok.error());
    if (value.size() > 2 && !(ok = read_opt_text(value[2], "text", record.text))) return plat::fail(ok.error());
    if (value.size() > 3 && !(ok = read_opt_text(value[3], "locale", record.locale))) return plat::fail(ok.error());
  } else {
    return plat::fail(fmt::format("expected a consent object, found {}", type_name(value)));
  }
  // The cast can't cut anything off: read_u64 has already refused values above 4294967295.
  record.version = static_cast<std::uint32_t>(version);
  return record;
}

std::optional<std::string> write_consent_file(const fs::path& path, const ConsentRecord& record) {
  return write_file_atomic(path, pretty_json(consent_to_json(record)));
}

ConsentStore::ConsentStore(fs::path path, std::optional<ConsentRecord> record)
    : path_(std::move(path)), record_(std::move(record)) {}

std::optional<ConsentRecord> ConsentStore::stored() {
  // The guard lives until the returned copy is made, so a reader never sees a record half replaced
  // by set().
  auto guard = lock_.lock();
  return record_;
}

void ConsentStore::set(std::optional<ConsentRecord> record) {
  auto guard = lock_.lock();
  record_ = std::move(record);
}

std::optional<ConsentRecord> stored_consent(ConsentStore& store) { return store.stored(); }

std::optional<CurrentConsent> current_consent(ConsentStore& store) {
  // Works on one copy, so the time and version returned belong to the same record even if set()
  // runs meanwhile.
  auto record = store.stored();
  if (!record || record->version != kCurrentConsentVersion) return std::nullopt;
  return CurrentConsent{record->accepted_at, record->version};
}

ConsentMigration migrate_consent_from_settings(const SettingsMap& settings, const fs::path& consent_path,
                                               std::optional<std::string> consent_note) {
  ConsentMigration out{std::nullopt, std::move(consent_note)};
  auto it = settings.find(kConsentSettingKey);
  if (it == settings.end()) return out;
  auto record = consent_from_json(it->second);
  if (!record) return out;
  // Only a record without a text is filled in; an empty string counts as a text and stays. A
  // setting that isn't a string is ignored.
  if (!record->text) {
    auto text = settings.find(kConsentTextSettingKey);
    if (text != settings.end() && text->second.is_string()) record->text = text->second.get<std::string>();
  }
  (void)write_consent_file(consent_path, *record);
  (void)write_consent_file(sibling_path(consent_path, ".bak.json"), *record);
  out.note = out.note ? fmt::format("{}; consent migrated from settings.json", *out.note)
                      : std::string("consent migrated from settings.json to consent.json");
  // Moved out only here, because both file writes above still read the record.
  out.record = std::move(*record);
  return out;
}

std::optional<std::string> revoke_stored_consent(ConsentStore& consent, SettingsStore& settings) {
  // Read before the removal, since put_setting_back needs the value once a later step fails.
  auto setting = settings_get(settings, kConsentSettingKey);
  if (auto error = settings_remove(settings, kConsentSettingKey)) return error;
  auto put_setting_back = [&] {
    if (setting) (void)settings_set(settings, kConsentSettingKey, *setting);
  };
  // The settings backup would bring the consent back through the migration if settings.json
  // were lost at the next start.
  std::optional<std::string> backup_error;
  {
    // Held across both the read and the rewrite, so another holder of this lock can't change the
    // backup in between.
    auto save = settings.lock_save();
    fs::path backup = sibling_path(settings.path(), ".bak.json");
    auto read = read_settings_file(backup);
    // erase returns the number of keys removed, so a backup without the consent isn't rewritten.
    if (read.status == ReadStatus::Loaded && read.value.erase(kConsentSettingKey) > 0)
      backup_error = write_json_pretty(backup, nlohmann::json(read.value));
  }
  if (backup_error) {
    put_setting_back();
    return backup_error;
  }
  // The backup first: while consent.json stays, the next start finds the consent (and a new
  // backup) whatever happened to the backup.
  for (const fs::path& file : {sibling_path(consent.path(), ".bak.json"), consent.path()}) {
    std::error_code ec;
    // Removing a file that doesn't exist leaves ec clear, so a missing copy doesn't stop the loop.
    fs::remove(file, ec);
    if (ec) {
      put_setting_back();
      return fmt::format("couldn't remove {}: {}", file_name_lossy(file), ec.message());
    }
  }
  consent.set(std::nullopt);
  return std::nullopt;
}

}  // namespace tolvik
