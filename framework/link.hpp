// The one rule for links handed to the desktop's browser, used by the shell's open_url command,
// the framework's opener and the web views' link clicks: "https://" exactly (lower case), a host
// without percent escapes or URL-special characters, a port within 1..65535 when one is given,
// and no blanks or control bytes anywhere.
#pragma once

#include <string_view>

namespace fw {

bool is_openable_link(std::string_view url);

}  // namespace fw
