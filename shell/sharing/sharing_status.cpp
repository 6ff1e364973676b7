#include "shell/sharing/sharing_status.hpp"

#include "platform/text.hpp"

#include "shell/services/telemetry.hpp"
#include "shell/startup/process_cells.hpp"

namespace tolvik {

namespace {

constexpr auto kReportHold = std::chrono::seconds(60);
constexpr std::size_t kReportDetailChars = 120;

const std::string& or_off(const std::string& state) {
  static const std::string off = sharing_state::kOff;
  return state.empty() ? off : state;
}

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const SdkInfo& info) {
  return {{"integrated", info.integrated},
          {"state", info.state},
          {"detail", opt_json(info.detail)},
          {"owner", opt_json(info.owner)},
          {"deviceId", opt_json(info.device_id)},
          {"nativeVersion", opt_json(info.native_version)},
          {"running", info.running}};
}

SharingStats telemetry_sharing_stats() {
  return {[](const std::string& name, const nlohmann::ordered_json& value) { set_common_property(name, value); },
          [](const std::string& name, const nlohmann::ordered_json& props) { track_event(name, props); }};
}

namespace {

// The generation is compared under the status lock, so a sharing run that a stop has overtaken
// never writes over the stop's "off".
bool set_state(SharingStatus& status, std::optional<std::uint64_t> generation, const std::string& state,
               std::optional<std::string> detail, std::optional<TranslatedDetail> source = std::nullopt,
               const DetailTranslator* translate = nullptr) {
  std::string old;
  bool applied = status.fields.with([&](SharingFields& f) {
    if (generation && status.generation.load() != *generation) return false;
    old = or_off(f.state);
    f.state = state;
    if (source && translate) detail = (*translate)(*source);
    f.detail = detail;
    f.detail_source = std::move(source);
    f.owner.reset();
    f.running = state != sharing_state::kOff;
    return true;
  });
  if (!applied) return false;
  if (old == state) return true;
  auto code = status.last_status_code.get();
  record_sharing_transition(status, old, state, detail, std::nullopt, code);
  return true;
}

}  // namespace

void set_sharing_state(SharingStatus& status, const std::string& state, std::optional<std::string> detail) {
  (void)set_state(status, std::nullopt, state, detail);
}

bool set_sharing_state_for(SharingStatus& status, std::uint64_t generation, const std::string& state,
                           std::optional<std::string> detail) {
  return set_state(status, generation, state, detail);
}

bool set_translated_sharing_state_for(SharingStatus& status, std::uint64_t generation, const std::string& state,
                                      TranslatedDetail source, const DetailTranslator& translate) {
  return set_state(status, generation, state, std::nullopt, std::move(source), &translate);
}

void retranslate_sharing_detail(SharingStatus& status, const DetailTranslator& translate) {
  status.fields.with([&](SharingFields& f) {
    if (f.detail_source) f.detail = translate(*f.detail_source);
  });
}

void record_sharing_transition(SharingStatus& status, const std::string& from, const std::string& to,
                               const std::optional<std::string>& detail, const std::optional<std::string>& owner,
                               std::optional<std::int64_t> status_code) {
  if (status.stats.set_common_property)
    status.stats.set_common_property("is_sharing_owner", to != sharing_state::kOff && to != sharing_state::kDelegated);
  ++status.changes;
  if (from == sharing_state::kDelegated && to == sharing_state::kStarting) ++status.handovers;
  if (from == sharing_state::kSharing && to != sharing_state::kOff) ++status.flaps;
  const auto now = status.clock->now();
  status.reports.with([&](ReportBook& book) {
    ++book.changes_since_report;
    if (to == or_off(book.last_reported_state)) {
      book.pending.reset();
    } else {
      book.pending = PendingReport{to, now, status_code, detail, owner};
    }
  });
  status.wake.raise();
}

std::chrono::nanoseconds until_sharing_report_due(SharingStatus& status) {
  const auto now = status.clock->now();
  return status.reports.with([&](ReportBook& book) {
    const auto never = std::chrono::nanoseconds::max();
    if (!book.pending || book.pending->to == sharing_state::kOff || book.pending->to == sharing_state::kStarting)
      return never;
    const auto due = book.pending->since + kReportHold;
    return due <= now ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(due - now);
  });
}

void report_sharing_state_change(SharingStatus& status) {
  const auto now = status.clock->now();
  std::optional<PendingReport> report;
  std::string from;
  std::uint64_t changes = 0;
  status.reports.with([&](ReportBook& book) {
    if (!book.pending || now - book.pending->since < kReportHold || book.pending->to == sharing_state::kOff ||
        book.pending->to == sharing_state::kStarting)
      return;
    report = std::move(book.pending);
    book.pending.reset();
    from = or_off(book.last_reported_state);
    changes = std::exchange(book.changes_since_report, 0);
    book.last_reported_state = report->to;
  });
  if (!report) return;
  nlohmann::ordered_json props;
  props["from"] = from;
  props["to"] = report->to;
  props["held"] = std::chrono::duration_cast<std::chrono::seconds>(now - report->since).count();
  props["changes"] = changes;
  props["sdk_status_code"] = report->status_code ? nlohmann::ordered_json(*report->status_code) : nullptr;
  props["detail"] =
      report->detail ? nlohmann::ordered_json(plat::first_chars(*report->detail, kReportDetailChars)) : nullptr;
  props["sharing_owner_app"] = opt_json(report->owner);
  props["$set"] = {{"sharing_state", report->to}};
  if (status.stats.track_event) status.stats.track_event("sharing_state_changed", props);
}

std::string current_sharing_state(SharingStatus& status) {
  return status.fields.with([](SharingFields& f) { return f.state; });
}

std::optional<std::string> sdk_key() {
  auto key = sdk_key_cell().get();
  if (!key || plat::is_blank(key->api_key)) return std::nullopt;
  return key->api_key;
}

SdkInfo sdk_info(SharingStatus& status) {
  SdkInfo info;
  status.fields.with([&](SharingFields& f) { static_cast<SharingFields&>(info) = f; });
  if (info.state.empty()) info.state = sharing_state::kOff;
  info.integrated = sdk_key().has_value();
  return info;
}

}  // namespace tolvik
