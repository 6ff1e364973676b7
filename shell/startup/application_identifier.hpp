// The application's identifier: the name its hive key and its uninstall entry go by.
#pragma once

#include <string>
#include <string_view>

namespace tolvik {

// The maker's reverse-domain prefix + the app id with every "-" removed.
std::string application_identifier(std::string_view app_id);

}  // namespace tolvik
