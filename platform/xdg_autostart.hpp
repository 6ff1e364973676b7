// XDG autostart entries: $XDG_CONFIG_HOME/autostart/<name>.desktop for the user and the first
// folder of $XDG_CONFIG_DIRS (/etc/xdg) for the machine. The Exec line carries one command
// line, quoted and escaped per the desktop-entry rules so that any path survives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace plat::xdg_autostart {

std::filesystem::path user_dir();
std::filesystem::path machine_dir();
std::filesystem::path entry_path(const std::filesystem::path& dir, const std::string& name);

// One argument quoted for an Exec line: in double quotes, with ", `, $ and \ escaped by a
// backslash and % doubled.
std::string quote_exec_argument(const std::string& argument);
// Splits an Exec value into its arguments (the reverse of quote_exec_argument); none when the
// quoting is broken.
std::optional<std::vector<std::string>> split_exec(const std::string& exec);

struct Entry {
  std::optional<std::string> exec;  // the Exec value, key-file escapes undone
  bool hidden = false;              // Hidden=true
  bool gnome_disabled = false;      // X-GNOME-Autostart-enabled=false
};

// None when the file is missing or unreadable as a desktop entry.
std::optional<Entry> read_entry(const std::filesystem::path& path);

// The entry's text without the command it starts (its Exec and TryExec lines) and with its Name
// set to display_name: its on/off state, for another program whose own entry repair writes the
// command. Line by line, so every other key and comment stays as it is.
Result<std::string> entry_without_command(const std::filesystem::path& path, const std::string& display_name);

// Creates or updates the entry, keeping its other keys; written to a temporary file and
// renamed into place. mark_enabled also clears Hidden and sets X-GNOME-Autostart-enabled=true.
// Returns the error text on failure.
std::optional<std::string> write_entry(const std::filesystem::path& path, const std::string& display_name,
                                       const std::optional<std::string>& exec, bool mark_enabled);

// Removes the entry; succeeds when it is gone afterwards (also when it never existed).
std::optional<std::string> remove_entry(const std::filesystem::path& path);

}  // namespace plat::xdg_autostart
