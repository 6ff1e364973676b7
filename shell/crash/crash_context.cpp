#include "shell/crash/crash_context.hpp"

#include "platform/once_cell.hpp"
#include "platform/paths.hpp"

namespace tolvik {
namespace {

// Never destroyed: the crash paths and other threads read them while exit() runs.
plat::OnceCell<std::filesystem::path>& folder_cell() {
  static auto* cell = new plat::OnceCell<std::filesystem::path>;
  return *cell;
}

plat::OnceCell<std::string>& version_cell() {
  static auto* cell = new plat::OnceCell<std::string>;
  return *cell;
}

}  // namespace

void set_crash_context(const std::filesystem::path& data_folder, const std::string& version) {
  folder_cell().set(data_folder);
  version_cell().set(version);
}

std::optional<std::filesystem::path> crash_context_folder() { return folder_cell().get(); }
std::optional<std::string> crash_context_version() { return version_cell().get(); }

std::filesystem::path data_folder() {
  if (auto folder = crash_context_folder()) return *folder;
  // The shared temporary folder is open to other users; a private one stands in for it, and
  // without one the crash files are not written at all rather than where others could read them.
  return plat::private_dir().value_or(plat::nowhere_dir()) / "Tolvik";
}

std::string crash_version() { return crash_context_version().value_or("?"); }

}  // namespace tolvik
