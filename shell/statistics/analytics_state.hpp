// "analytics-state.json": what usage statistics remember across starts, so that an event fires
// once per change rather than once per start. snake_case keys, written in field order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvik {

struct Campaign {
  std::string token;
  std::optional<std::string> campaign;
  bool operator==(const Campaign&) const = default;
};

struct AnalyticsState {
  std::uint64_t installed_at = 0;  // Unix seconds of the first start of this install
  std::string app_version;         // of the last start
  std::string last_daily;          // local date of the last daily_active
  std::optional<std::string> installer_name;
  std::optional<Campaign> campaign;
  std::uint64_t crash_log_len = 0;
  std::uint64_t hang_log_len = 0;
  std::optional<std::string> autostart_state;  // "on", "off", "disabledInWindows"
  std::optional<std::string> device_id_sent;
  std::optional<std::string> identified_web;
  bool operator==(const AnalyticsState&) const = default;
};

namespace statistics {

// Every key in field order, null for an absent text or campaign.
nlohmann::ordered_json analytics_state_json(const AnalyticsState& state);
// The file's text: pretty, two-space indent, no line end at the end.
std::string analytics_state_text(const AnalyticsState& state);
// The strict reader: unknown keys skipped, missing keys defaulted; a duplicate key, a value of
// the wrong type, a campaign without token or text after the object rejects the whole text.
// A leading byte-order mark is dropped.
std::optional<AnalyticsState> parse_analytics_state(std::string_view text);
// None when the file is missing, unreadable or rejected.
std::optional<AnalyticsState> read_analytics_state(const std::filesystem::path& path);

}  // namespace statistics
}  // namespace tolvik
