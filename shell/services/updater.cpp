/*
 * Derives the id sent for updates and runs the update cycle on the calling thread: one first wait,
 * then rounds until run_once returns false.
 */
#include "shell/services/updater.hpp"

#include <cctype>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "shell/storage/file_ops.hpp"
#include "shell/updater/system_updater_env.hpp"
#include "shell/updater/update_cycle.hpp"

namespace tolvik {

std::string update_id(const std::filesystem::path& machine_id_file) {
  std::string machine_id = plat::read_machine_id(machine_id_file).value_or("");
  if (auto shared = plat::maker_shared_dir(); machine_id.empty() && shared) {
    auto file = read_file_bytes(*shared / "machine-id", 4096);
    // Trailing whitespace is trimmed below, so a final newline in the file does not change the id.
    if (file.status == ReadStatus::Loaded) machine_id = std::string(strip_bom(file.bytes));
    while (!machine_id.empty() && std::isspace(static_cast<unsigned char>(machine_id.back()))) machine_id.pop_back();
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Without any machine id only the prefix is hashed, which gives the same id on every such
  // machine. Unsigned bytes keep values above 127 from sign-extending into the hash.
  for (unsigned char c : "tolvik-update:" + machine_id) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

void run_updater(fw::AppHandle& app, ReleaseChannel channel) {
  SystemUpdaterEnv env(app, channel);
  UpdateCycle cycle(env, channel);
  cycle.first_wait();
  while (cycle.run_once()) {}
}

}  // namespace tolvik
