// The install campaign an installer's file name carries: "(c-TOKEN)" or "(c-TOKEN-CAMPAIGN)".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/statistics/analytics_state.hpp"

namespace tolvik::statistics {

// The first acceptable campaign text of the name (ASCII case ignored): a token of 6 to 16 and
// a campaign of 1 to 16 characters of a-z and 0-9; the campaign "p" stands for "workink".
std::optional<Campaign> parse_install_campaign(std::string_view installer_name);
// "InstallerName" under Software\Tolvik\<identifier> in the user's hive, trimmed; none when
// missing, blank, not a string or too long for the 512-unit buffer.
std::optional<std::string> read_installer_name(const std::string& app_identifier);

}  // namespace tolvik::statistics
