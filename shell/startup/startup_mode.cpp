/*
 * Turns a command line into one process mode by testing the modes in a fixed order: watcher,
 * uninstall report, then a normal start. The first match returns at once, so a valid watch id
 * hides a --report-uninstall beside it, and a relaunch id is looked for only when neither applies.
 * The decision works on the vector it is given; process_arguments supplies this process's own.
 */
#include "shell/startup/startup_mode.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "shell/crash/watcher.hpp"

namespace tolvik {
namespace {

constexpr std::string_view kRelaunchAfter = "--relaunch-after=";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  auto value = plat::parse_unsigned_decimal(text);
  // The range is tested before the narrowing cast: 4294967296 gives none, where the cast alone
  // would make it 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

StartupMode decide_startup_mode(const std::vector<std::string>& args) {
  StartupMode mode;
  // Only the first --watch-owner= counts, the program path included; an invalid id starts
  // the app normally.
  auto watch =
      std::find_if(args.begin(), args.end(), [](const std::string& a) { return starts_with(a, kWatchOwnerArgument); });
  if (watch != args.end())
    if (auto pid = parse_process_id(std::string_view(*watch).substr(kWatchOwnerArgument.size()))) {
      mode.kind = StartupMode::Kind::Watcher;
      mode.watch_pid = *pid;
      return mode;
    }

  // Stepping past begin() of an empty vector is undefined, hence the test.
  auto after_program = args.empty() ? args.end() : std::next(args.begin());
  auto has = [&](std::string_view flag) { return std::find(after_program, args.end(), flag) != args.end(); };
  if (has("--report-uninstall")) {
    mode.kind = StartupMode::Kind::UninstallReport;
    mode.silent = has("--silent");
    mode.reinstall = has("--reinstall");
    return mode;
  }

  // An invalid id doesn't end this search: "--relaunch-after=x" followed by "--relaunch-after=42"
  // gives 42.
  for (const auto& a : args)
    if (starts_with(a, kRelaunchAfter))
      if (auto pid = parse_process_id(std::string_view(a).substr(kRelaunchAfter.size()))) {
        mode.relaunch_after = *pid;
        break;
      }
  return mode;
}

const std::vector<std::string>& process_arguments() {
  // Never destroyed: threads read it while exit() runs on another thread.
  static const auto* args = new std::vector<std::string>(plat::own_command_line());
  return *args;
}

bool has_restarted_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--restarted") != args.end();
}

bool has_restarted_flag() { return has_restarted_flag(process_arguments()); }

}  // namespace tolvik
