// The pieces of the set-up hook that decide something, kept apart so they can be tested.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/log/stderr_log.hpp"

namespace tolvik {

// Creates the folder, writes ".write-test" with "ok" and deletes it again.
bool write_test(const std::filesystem::path& folder);

struct DataFolderChoice {
  std::filesystem::path folder;
  std::optional<std::string> note;
};
// The first candidate that passes the write test (a missing candidate is skipped), with the
// fallback note when earlier ones failed; the last resort with its note when none passes.
DataFolderChoice choose_data_folder(const std::vector<std::optional<std::filesystem::path>>& candidates,
                                    const std::filesystem::path& last_resort);

// When the first candidate is in use again: the settings and consent files that an earlier run
// left in a fallback folder, named so the user can find them (they are not read).
// "earlier fallback run left {files} in {folder}" per folder, joined with "; "; none when nothing is left.
std::optional<std::string> leftover_fallback_note(const std::vector<std::filesystem::path>& fallback_folders);

// A text in double quotation marks with backslash escapes.
std::string debug_quote(std::string_view text);
// "start v{} pid {} args [...]" over the arguments after the program path.
std::string start_line(const std::string& version, unsigned pid, const std::vector<std::string>& args);

// stderr.log (rotated to stderr.old.log above kStderrRotateBytes) becomes standard output and error.
void redirect_standard_streams(const std::filesystem::path& folder);

}  // namespace tolvik
