// The shell's entry point.
#pragma once

#include "framework/builder.hpp"
#include "shell/shell_config.hpp"

namespace tolvik {

// Reads the command line, runs the watcher or uninstall-report mode (neither returns), or
// installs the panic hook, waits for a process named by --relaunch-after= and returns the
// builder with the plugins single instance, notification, opener, updater and "tolvik".
fw::Builder build_shell(ShellConfig config);

}  // namespace tolvik
