// Process-wide write-once values that start-up records for the rest of the shell (the first
// value stays).
#pragma once

#include <string>
#include <vector>

#include "platform/once_cell.hpp"

namespace tolvik {

struct SdkKey {
  std::string app_id;
  std::string api_key;
};
plat::OnceCell<SdkKey>& sdk_key_cell();
// The messages of retiring an earlier identity, for the app log once it is open.
plat::OnceCell<std::vector<std::string>>& rename_notes();

}  // namespace tolvik
