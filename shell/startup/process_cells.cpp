#include "shell/startup/process_cells.hpp"

namespace tolvik {

plat::OnceCell<SdkKey>& sdk_key_cell() {
  static plat::OnceCell<SdkKey> cell;
  return cell;
}

plat::OnceCell<std::vector<std::string>>& rename_notes() {
  static plat::OnceCell<std::vector<std::string>> cell;
  return cell;
}

}  // namespace tolvik
