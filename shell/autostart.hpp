// Autostart: the user's wish in "shell.autostartWanted", the login entry as the system keeps
// it (an XDG autostart desktop file whose Exec line is the Run value), and the repair at start.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"

namespace tolvik {

inline constexpr const char* kAutostartWantedKey = "shell.autostartWanted";

// Derived from the entry on every read: Off without a Run value; DisabledInWindows when the
// system's startup settings have the entry switched off; else On.
enum class AutostartState { On = 0, Off = 1, DisabledInWindows = 2 };

// "on", "off", "disabledInWindows".
const char* autostart_state_text(AutostartState state);
nlohmann::json autostart_state_json(AutostartState state);

// The per-user entry, or the machine-wide one the repair tries to remove.
enum class AutostartRoot { User, Machine };

// The command line the entry starts, in a form that GLib's launcher and the systemd autostart
// generator both accept: the executable quoted, then " --autostart". They take the first word
// as written for the program to find, before "%%" becomes "%"; so a path holding "%" or "\" goes
// behind "/usr/bin/env", which env cannot do for a path holding "=" (it reads it as a variable).
struct AutostartCommandLine {
  std::string line;
  std::string refusal;  // why no line works for this path; non-empty means there is no line
  bool ok() const { return refusal.empty(); }
};
AutostartCommandLine autostart_command_line(const std::string& executable);

std::optional<std::string> read_run_value(AutostartRoot root, const std::string& name);
bool startup_approved_disabled(const std::string& name);
AutostartState read_autostart_state(const std::string& name);

// Each returns the error text on failure.
std::optional<std::string> write_run_value(const std::string& name, const std::string& command_line);
// Marks the entry enabled in the system's startup settings.
std::optional<std::string> write_startup_approved(const std::string& name);
std::optional<std::string> delete_autostart_values(const std::string& name);

struct AutostartOutcome {
  bool on = false;    // the resulting state is On
  std::string error;  // non-empty on failure
  bool ok() const { return error.empty(); }
};

// Stores the wish first, then changes the entry; on success logs, reports autostart_changed,
// updates the statistics state, ticks the tray item and emits tolvik://autostart.
// source: "settings", "tray", "consent" or "revoke".
AutostartOutcome apply_autostart(fw::AppHandle& app, bool enabled, const std::string& source);

// The repair at start (and when an older consent's wish is kept); logs one line.
void reconcile_autostart(fw::AppHandle& app);

}  // namespace tolvik
