// The pieces of the set-up hook that decide something, kept apart so they can be tested.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

inline constexpr std::uint64_t kStderrRotateBytes = 1'048'576;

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

// A text in double quotation marks with backslash escapes.
std::string debug_quote(std::string_view text);
// "start v{} pid {} args [...]" over the arguments after the program path.
std::string start_line(const std::string& version, unsigned pid, const std::vector<std::string>& args);

// stderr.log (rotated to stderr.old.log above 1 MiB) becomes standard output and error.
void redirect_standard_streams(const std::filesystem::path& folder);

}  // namespace tolvik
