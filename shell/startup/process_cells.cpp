#include "shell/startup/process_cells.hpp"

namespace tolvik {

// Never destroyed: threads read them while exit() runs on another thread.
plat::OnceCell<SdkKey>& sdk_key_cell() {
  static auto* cell = new plat::OnceCell<SdkKey>;
  return *cell;
}

plat::OnceCell<std::vector<std::string>>& rename_notes() {
  static auto* cell = new plat::OnceCell<std::vector<std::string>>;
  return *cell;
}

}  // namespace tolvik
