// What the app asks of the user's desktop: a notification, a link opened in the user's browser,
// a program of the desktop's started for the user. Programs started here never inherit what this
// process set in its environment for itself only.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace plat {

// Sets name=value for this process and the helpers it starts itself (the web views' processes),
// and remembers it as ours: programs started for the user go without it. Call before any other
// thread reads the environment.
void set_own_environment(const char* name, const char* value);

// Takes what set_own_environment set out of the environment of programs started through context
// (a browser opening a link should render as the user's desktop has it).
void keep_own_environment_to_ourselves(GAppLaunchContext* context);

// Shows a desktop notification under app_name.
Status<> show_notification(const std::string& app_name, const std::string& title, const std::string& body);

// Opens uri with the desktop's handler for its scheme (never through a shell).
Status<> open_with_desktop(const std::string& uri);

// Starts a program of the desktop for the user, detached and quiet; argv[0] is an absolute path.
Status<> start_desktop_program(const std::vector<std::string>& argv);

}  // namespace plat
