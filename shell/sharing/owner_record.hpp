// The owner record "sharing-owner.json" in the maker's shared folder: which of the maker's apps
// shares for this user and machine. The other apps read it, so its keys, order and form are
// fixed. The record lives in a folder any process of the user can write: read it strictly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik {

struct OwnerInfo {
  std::string app_id;
  std::string app_name;
  std::uint32_t pid = 0;
  std::optional<std::string> device_id;
  std::uint64_t since = 0;
  std::optional<std::uint64_t> sdk_started_at;
  bool reports_sdk_start = false;
  bool operator==(const OwnerInfo&) const = default;
};

// The maker's shared folder (not created here); a private per-user temporary folder stands in
// when no local data folder can be formed, never the shared temporary folder itself.
std::filesystem::path shared_folder();
// shared_folder() / "sdk".
std::filesystem::path sdk_folder();
// shared_folder() / "sharing-owner.json".
std::filesystem::path owner_file_path();

// The record's text: pretty JSON, two-space indent, keys in field order, nulls written out, no
// final newline.
std::string owner_record_text(const OwnerInfo& info);
// None for anything but one JSON object with the required keys of the right types (after an
// optional byte-order mark); unknown keys are ignored, a repeated key refuses the record.
std::optional<OwnerInfo> parse_owner_record(std::string_view bytes);

std::optional<OwnerInfo> read_owner_info(const std::filesystem::path& path);
// Failures are dropped: the next write replaces the whole record anyway.
void write_owner_info(const std::filesystem::path& path, const OwnerInfo& info);

// The record when its process runs as this user; `running` is the liveness test.
using PidRunning = std::function<bool(std::uint32_t pid)>;
std::optional<OwnerInfo> read_live_owner(const std::filesystem::path& path, const PidRunning& running);
std::optional<OwnerInfo> read_live_owner();

}  // namespace tolvik
