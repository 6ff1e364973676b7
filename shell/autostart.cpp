/*
 * Keeps the user's wish for autostart in the settings and brings the per-user desktop entry into
 * line with it. A change by the user stores the wish, rewrites or removes the entry, then reads
 * the entry back and reports that state. The repair at start goes the other way: it takes the
 * stored wish, or infers one from the entry, and rewrites a missing or outdated command line
 * unless the entry is switched off. Both hold the same mutex for their whole run; it is not
 * recursive, so neither may call the other.
 */
#include "shell/autostart.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "platform/xdg_autostart.hpp"
#include "shell/log/app_log.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/setup_steps.hpp"  // debug_quote: the old command line as a quoted literal
#include "shell/shell.hpp"
#include "shell/storage/settings_store.hpp"
#include "shell/tray/tray.hpp"

namespace tolvik {
namespace xdg = plat::xdg_autostart;

namespace {

// Two changes at once (page and tray) would otherwise interleave their file work.
std::mutex g_apply_mutex;

std::filesystem::path user_entry(const std::string& name) { return xdg::entry_path(xdg::user_dir(), name); }
std::filesystem::path machine_entry(const std::string& name) { return xdg::entry_path(xdg::machine_dir(), name); }

// The command line and the enabled mark go into the entry in one atomic write.
std::optional<std::string> enable_entry(const std::string& name, const std::string& exe) {
  // An empty path is refused here because autostart_command_line would quote it like any other.
  if (exe.empty()) return "the running executable's path is unknown";
  auto command = autostart_command_line(exe);
  if (!command.ok()) return command.refusal;
  return xdg::write_entry(user_entry(name), name, command.line, true);
}

bool valid_utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

const char* autostart_state_text(AutostartState state) {
  switch (state) {
    case AutostartState::On: return "on";
    case AutostartState::Off: return "off";
    case AutostartState::DisabledInWindows: return "disabledInWindows";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer; the
  // switch has no default.
  return "off";
}

nlohmann::json autostart_state_json(AutostartState state) { return autostart_state_text(state); }

// Returns either a line or a refusal. /opt/app/run is started directly, /opt/50%/run goes behind
// env, and /opt/a=50%/run is refused. /opt/a=b/run needs no env, so its "=" does no harm.
AutostartCommandLine autostart_command_line(const std::string& executable) {
  const std::string quoted = xdg::quote_exec_argument(executable) + " --autostart";
  auto refuse = [&](const char* why) {
    return AutostartCommandLine{"", fmt::format("no autostart entry can start {}: {}", debug_quote(executable), why)};
  };
  if (!valid_utf8(executable)) return refuse("the path is not valid UTF-8");
  // Read as unsigned char, because bytes of multi-byte characters would be negative as signed
  // char: 0xC3 would become -61 and count as a control character.
  for (unsigned char c : executable)
    if (c < 0x20 || c == 0x7f) return refuse("the path holds a control character");
  bool needs_env = executable.find_first_of("%\\") != std::string::npos;
  if (!needs_env) return {quoted, ""};
  // Checked only once env is known to be needed; testing for "=" earlier would refuse paths that
  // can be started directly.
  if (executable.find('=') != std::string::npos) return refuse("the path holds \"=\" together with \"%\" or \"\\\"");
  return {"/usr/bin/env " + quoted, ""};
}

// Gives nothing both for a missing entry and for an entry without a command line, so callers treat
// the two alike.
std::optional<std::string> read_run_value(AutostartRoot root, const std::string& name) {
  auto entry = xdg::read_entry(root == AutostartRoot::User ? user_entry(name) : machine_entry(name));
  if (!entry) return std::nullopt;
  return entry->exec;
}

// A missing entry counts as not disabled, which lets the repair go on and create it.
bool startup_approved_disabled(const std::string& name) {
  auto entry = xdg::read_entry(user_entry(name));
  return entry && (entry->hidden || entry->gnome_disabled);
}

AutostartState read_autostart_state(const std::string& name) {
  auto entry = xdg::read_entry(user_entry(name));
  // The command line is tested before the switches, so an entry that is hidden but has no Exec
  // reads as Off, not as DisabledInWindows.
  if (!entry || !entry->exec) return AutostartState::Off;
  if (entry->hidden || entry->gnome_disabled) return AutostartState::DisabledInWindows;
  return AutostartState::On;
}

std::optional<std::string> write_run_value(const std::string& name, const std::string& command_line) {
  // Passes false where enable_entry passes true: this write does not ask for the enabled mark. The
  // repair uses it after it has found the entry not disabled.
  return xdg::write_entry(user_entry(name), name, command_line, false);
}

std::optional<std::string> write_startup_approved(const std::string& name) {
  return xdg::write_entry(user_entry(name), name, std::nullopt, true);
}

std::optional<std::string> delete_autostart_values(const std::string& name) {
  return xdg::remove_entry(user_entry(name));
}

// The outcome's on is the state read back from the entry, not the requested value, so callers
// should show that rather than what they asked for. On failure nothing is reported, ticked or
// emitted.
AutostartOutcome apply_autostart(fw::AppHandle& app, bool enabled, const std::string& source) {
  Shell& shell = get_shell(app);
  const std::string& name = shell.package_name;
  std::lock_guard serial(g_apply_mutex);

  // The wish is stored first; a wish that cannot be saved is not acted on.
  std::optional<std::string> error = settings_set(*shell.settings, kAutostartWantedKey, enabled);
  // If enabling fails here, the wish stays stored as true, so a later reconcile_autostart tries
  // the entry again.
  if (!error) error = enabled ? enable_entry(name, app.executable_path()) : delete_autostart_values(name);
  if (error) {
    log_line(fmt::format("autostart: {}", *error));
    return {false, *error};
  }

  AutostartState state = read_autostart_state(name);
  bool on = state == AutostartState::On;
  log_line(fmt::format("autostart: user set {} -> {}", enabled ? "on" : "off", autostart_state_text(state)));
  // The event carries both the request and the resulting state, since the two can differ.
  track_event("autostart_changed", {{"enabled", enabled}, {"source", source}, {"state", autostart_state_text(state)}});
  update_analytics_state([&](AnalyticsState& s) { s.autostart_state = autostart_state_text(state); });
  save_analytics_state();
  tick_tray_autostart(app, on);
  app.emit("tolvik://autostart", on);
  return {on, ""};
}

void reconcile_autostart(fw::AppHandle& app) {
  Shell& shell = get_shell(app);
  const std::string& name = shell.package_name;
  // A change from the tray or the page at the same moment must not interleave with the repair.
  std::lock_guard serial(g_apply_mutex);

  bool wanted;
  auto stored = settings_get(*shell.settings, kAutostartWantedKey);
  // A stored value that is not a boolean is treated like a missing one and replaced below.
  if (stored && stored->is_boolean()) {
    wanted = stored->get<bool>();
  } else {
    // With no usable wish, an entry that has a command line counts as a yes, even if it is
    // switched off; no entry counts as a no.
    wanted = read_run_value(AutostartRoot::User, name).has_value();
    // A first start records the choice on its way to the window: in place now, flushed later.
    settings_set(*shell.settings, kAutostartWantedKey, wanted, Durability::Soon);
  }

  AutostartState before = read_autostart_state(name);
  // A false wish ends the repair before any entry is touched, the machine-wide one included.
  if (!wanted) {
    log_line(fmt::format("autostart: off by user choice ({})", autostart_state_text(before)));
    return;
  }

  std::vector<std::string> messages;
  // Run on the spot as a lambda so that each return skips the remaining steps but still reaches
  // the logging below.
  [&] {
    if (read_run_value(AutostartRoot::Machine, name)) {
      // The result is ignored: a failed removal must not stop the repair of the user's own entry.
      xdg::remove_entry(machine_entry(name));
      messages.push_back("found a machine-wide Run value (tried to remove it)");
    }
    // Must come before the rewrite, so that an entry the user switched off is left as it is.
    if (startup_approved_disabled(name)) {
      messages.push_back("disabled by the user in Windows; left off");
      return;
    }
    std::string exe = app.executable_path();
    if (exe.empty()) {
      messages = {"current exe unknown"};
      return;
    }
    auto command = autostart_command_line(exe);
    if (!command.ok()) {
      messages.push_back(command.refusal);
      return;
    }
    const std::string& expected = command.line;
    auto current = read_run_value(AutostartRoot::User, name);
    // An exact text comparison: after the program has moved from /opt/a to /opt/b the lines differ
    // and the entry is rewritten. An equal line adds no message.
    if (current && *current == expected) return;
    const char* action = current ? "fixed a stale Run value" : "restored the missing Run value";
    if (auto err = write_run_value(name, expected))
      messages.push_back(fmt::format("couldn't write the Run value: {}", *err));
    else messages.push_back(fmt::format("{} ({} -> {})", action, debug_quote(current.value_or("")), expected));
  }();

  if (messages.empty()) {
    // No message means nothing was written, so the state read before the repair still describes
    // the entry.
    log_line(fmt::format("autostart: ok ({})", autostart_state_text(before)));
    return;
  }
  std::string joined;
  for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
  log_line(fmt::format("autostart: {}", joined));
}

}  // namespace tolvik
