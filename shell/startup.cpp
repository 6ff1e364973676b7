#include "shell/startup.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>

#include "build_settings.hpp"
#include "platform/hive.hpp"

namespace tolvik {
namespace {

constexpr std::string_view kWatchOwner = "--watch-owner=";
constexpr std::string_view kRelaunchAfter = "--relaunch-after=";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// UTF-16 units of a UTF-8 text: two for a code point above U+FFFF, one for everything else
// (a malformed byte becomes one replacement character).
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // above 4,294,967,295
  return value;
}

StartupMode decide_startup_mode(const std::vector<std::string>& args) {
  StartupMode mode;
  // Only the first --watch-owner= counts, the program path included; an invalid id starts
  // the app normally.
  auto watch = std::find_if(args.begin(), args.end(), [](const std::string& a) { return starts_with(a, kWatchOwner); });
  if (watch != args.end())
    if (auto pid = parse_process_id(std::string_view(*watch).substr(kWatchOwner.size()))) {
      mode.kind = StartupMode::Kind::Watcher;
      mode.watch_pid = *pid;
      return mode;
    }

  auto after_program = args.empty() ? args.end() : std::next(args.begin());
  auto has = [&](std::string_view flag) {
    return std::find(after_program, args.end(), flag) != args.end();
  };
  if (has("--report-uninstall")) {
    mode.kind = StartupMode::Kind::UninstallReport;
    mode.silent = has("--silent");
    mode.reinstall = has("--reinstall");
    return mode;
  }

  for (const auto& a : args)
    if (starts_with(a, kRelaunchAfter))
      if (auto pid = parse_process_id(std::string_view(a).substr(kRelaunchAfter.size()))) {
        mode.relaunch_after = *pid;
        break;
      }
  return mode;
}

const std::vector<std::string>& process_arguments() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return args;
}

std::string application_identifier(std::string_view app_id) {
  std::string word(app_id);
  std::erase(word, '-');
  return build_settings::kIdentifierPrefix + word;
}

std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value_name) {
  auto value = plat::Hive::user().read_string(subkey, value_name);
  // The registry reads into 1,024 bytes: 511 UTF-16 units and the terminating NUL.
  if (!value || utf16_units(*value) > 511) return std::nullopt;
  return value;
}

bool has_restarted_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--restarted") != args.end();
}

bool has_restarted_flag() { return has_restarted_flag(process_arguments()); }

namespace {
plat::OnceCell<std::filesystem::path>& folder_cell() {
  static plat::OnceCell<std::filesystem::path> cell;
  return cell;
}
plat::OnceCell<std::string>& version_cell() {
  static plat::OnceCell<std::string> cell;
  return cell;
}
}  // namespace

void set_crash_context(const std::filesystem::path& data_folder, const std::string& version) {
  folder_cell().set(data_folder);
  version_cell().set(version);
}

std::optional<std::filesystem::path> crash_context_folder() { return folder_cell().get(); }
std::optional<std::string> crash_context_version() { return version_cell().get(); }

plat::OnceCell<SdkKey>& sdk_key_cell() {
  static plat::OnceCell<SdkKey> cell;
  return cell;
}

plat::OnceCell<std::vector<std::string>>& rename_notes() {
  static plat::OnceCell<std::vector<std::string>> cell;
  return cell;
}

}  // namespace tolvik
