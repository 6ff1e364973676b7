// Files that must not be swapped under us in a folder other users can write (the temporary
// folder): a fresh folder only this user can enter, and a file created exclusively in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plat {

// Creates "<parent>/<prefix>XXXXXX" (random suffix) with mode 0700; never reuses an entry.
std::variant<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& parent,
                                                                     const std::string& prefix);

// Creates the file exclusively (no symlink followed), writes all bytes, syncs and closes it.
// Gives the error text on failure.
std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// True when the regular file at path holds exactly these bytes.
bool file_holds(const std::filesystem::path& path, std::string_view bytes);

}  // namespace plat
