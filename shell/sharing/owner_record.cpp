#include "shell/sharing/owner_record.hpp"

#include <unistd.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"

namespace tolvik {

namespace fs = std::filesystem;

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxOwnerRecordBytes = 64 * 1024;

fs::path shared_folder() {
  if (auto dir = plat::maker_shared_dir()) return *dir;
  if (auto tmp = plat::private_temp_dir()) return *tmp / "Tolvik";
  return plat::temp_dir() / ("tolvik-" + std::to_string(::getuid())) / "Tolvik";
}

fs::path sdk_folder() { return shared_folder() / "sdk"; }

fs::path owner_file_path() { return shared_folder() / "sharing-owner.json"; }

std::string owner_record_text(const OwnerInfo& info) {
  nlohmann::ordered_json j;
  j["appId"] = info.app_id;
  j["appName"] = info.app_name;
  j["pid"] = info.pid;
  j["deviceId"] = info.device_id ? nlohmann::ordered_json(*info.device_id) : nullptr;
  j["since"] = info.since;
  j["sdkStartedAt"] = info.sdk_started_at ? nlohmann::ordered_json(*info.sdk_started_at) : nullptr;
  j["reportsSdkStart"] = info.reports_sdk_start;
  return pretty_json(j);
}

std::optional<OwnerInfo> parse_owner_record(std::string_view bytes) {
  auto parsed = plat::parse_json_strict(strip_bom(bytes));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  OwnerInfo info;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, std::uint64_t max, std::uint64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return out <= max;
  };
  std::uint64_t pid = 0;
  if (!text("appId", info.app_id) || !text("appName", info.app_name) ||
      !number("pid", std::numeric_limits<std::uint32_t>::max(), pid) ||
      !number("since", std::numeric_limits<std::uint64_t>::max(), info.since))
    return std::nullopt;
  info.pid = static_cast<std::uint32_t>(pid);
  if (auto it = j.find("deviceId"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    info.device_id = it->get<std::string>();
  }
  if (auto it = j.find("sdkStartedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    info.sdk_started_at = it->get<std::uint64_t>();
  }
  if (auto it = j.find("reportsSdkStart"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    info.reports_sdk_start = it->get<bool>();
  }
  return info;
}

std::optional<OwnerInfo> read_owner_info(const fs::path& path) {
  auto file = read_file_bytes(path, kMaxOwnerRecordBytes);
  if (file.status != ReadStatus::Loaded) return std::nullopt;
  return parse_owner_record(file.bytes);
}

void write_owner_info(const fs::path& path, const OwnerInfo& info) {
  (void)write_file_atomic(path, owner_record_text(info));
}

std::optional<OwnerInfo> read_live_owner(const fs::path& path, const PidRunning& running) {
  auto info = read_owner_info(path);
  if (!info || info->pid == 0 || !running(info->pid)) return std::nullopt;
  return info;
}

std::optional<OwnerInfo> read_live_owner() {
  return read_live_owner(owner_file_path(),
                         [](std::uint32_t pid) { return plat::process_of_this_user_running(static_cast<pid_t>(pid)); });
}

}  // namespace tolvik
