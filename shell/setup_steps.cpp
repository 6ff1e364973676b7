#include "shell/setup_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tolvik {

namespace fs = std::filesystem;

bool write_test(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  auto probe = folder / ".write-test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, "ok", 2) == 2;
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
        choice.note = fmt::format("data folder fallback {} (unusable: {})", candidate->string(),
                                  fmt::join(unusable, ", "));
      }
      return choice;
    }
    unusable.push_back(candidate->string());
  }
  return {last_resort, fmt::format("no writable data folder; using {}", last_resort.string())};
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

void redirect_standard_streams(const fs::path& folder) {
  auto log = folder / "stderr.log";
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  if (!ec && size > kStderrRotateBytes) fs::rename(log, folder / "stderr.old.log", ec);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // dup2 clears close-on-exec on 1 and 2: children write to the same log, as they should.
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace tolvik
