#include "shell/setup_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/regular_file.hpp"
#include "shell/log/stderr_log.hpp"

namespace tolvik {

namespace fs = std::filesystem;

bool write_test(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  auto probe = folder / ".write-test";
  auto opened = plat::open_regular_file(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened.ok()) return false;
  int fd = opened.value().release();
  bool ok = plat::write_fully(fd, "ok", 2);
  ok = (::close(fd) == 0) && ok;
  ok = (::unlink(probe.c_str()) == 0) && ok;
  return ok;
}

DataFolderChoice choose_data_folder(const std::vector<std::optional<fs::path>>& candidates,
                                    const fs::path& last_resort) {
  std::vector<std::string> unusable;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    if (write_test(*candidate)) {
      DataFolderChoice choice{*candidate, std::nullopt};
      if (!unusable.empty()) {
        choice.note =
            fmt::format("data folder fallback {} (unusable: {})", candidate->string(), fmt::join(unusable, ", "));
      }
      return choice;
    }
    unusable.push_back(candidate->string());
  }
  return {last_resort, fmt::format("no writable data folder; using {}", last_resort.string())};
}

std::optional<std::string> leftover_fallback_note(const std::vector<fs::path>& fallback_folders) {
  std::vector<std::string> parts;
  for (const auto& folder : fallback_folders) {
    std::vector<std::string> files;
    for (const char* name : {"settings.json", "consent.json"}) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(folder / name, ec))) files.push_back(name);
    }
    if (!files.empty())
      parts.push_back(fmt::format("earlier fallback run left {} in {}", fmt::join(files, " and "), folder.string()));
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string start_line(const std::string& version, unsigned pid, const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  for (std::size_t i = 1; i < args.size(); ++i) quoted.push_back(debug_quote(args[i]));
  return fmt::format("start v{} pid {} args [{}]", version, pid, fmt::join(quoted, ", "));
}

void redirect_standard_streams(const fs::path& folder) { (void)redirect_to_stderr_log(folder); }

}  // namespace tolvik
