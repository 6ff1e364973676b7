// The crash context: the data folder the crash files go to and the version their entries name,
// recorded once per process (the watcher takes them from its command line).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvik {

// Records the crash-context folder and version; each keeps its first value.
void set_crash_context(const std::filesystem::path& data_folder, const std::string& version);
std::optional<std::filesystem::path> crash_context_folder();
std::optional<std::string> crash_context_version();

// The data folder recorded by set_crash_context; before that (or in a process that never
// records one) the "Tolvik" folder of plat::private_dir(), below plat::nowhere_dir() when there
// is no private folder. Never creates it.
std::filesystem::path data_folder();
// The crash-context version text, "?" while none is recorded.
std::string crash_version();

}  // namespace tolvik
