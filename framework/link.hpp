// Which links the opener hands to the desktop: https with a host, no blanks or control bytes.
#pragma once

#include <string>

namespace fw {

bool is_openable_link(const std::string& url);

}  // namespace fw
