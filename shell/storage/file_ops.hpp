// The file operations every JSON file of the shell and the app goes through: the byte-order
// mark strip, the pretty JSON form and the atomic write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tolvik {

// The bytes without one leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_bom(std::string_view bytes);
// The same test; none when there is no mark.
std::optional<std::string_view> strip_bom_bytes(std::string_view bytes);

// The path in the same folder named file stem + suffix, where the stem is the name without its
// last extension ("archive.tar.gz" -> "archive.tar"); "settings" when the path has no stem.
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix);

// The last component of the path as UTF-8 text (invalid bytes replaced), "" when it has none.
std::string file_name_lossy(const std::filesystem::path& path);

// When a write reaches the disk. Now: before write_file_atomic returns. Soon: the new content
// is in place (every reader and a crash of this process find it) when the call returns, and the
// flush follows on a background thread (plat::flush_later); for writes on the way to the first
// window, where an fsync would hold the window back.
enum class Durability { Now, Soon };

// Writes through sibling_path(path, ".tmp"): create the parents, write, fsync, rename over
// path, fsync the folder. A reader sees the old file or the new one, never a part. Writers of
// the same path are serialised, within the process and across processes (a lock on the .tmp).
// Returns the error text, or none on success. A failure leaves the previous file intact.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             Durability durability = Durability::Now);

enum class WriteOutcome { Written, Unchanged };

// write_file_atomic, skipped when path already holds exactly these bytes (the same file read
// back costs no flush). Returns what happened or the error text.
std::variant<WriteOutcome, std::string> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes,
                                                              Durability durability = Durability::Now);

// The pretty form of the shell's files: two-space indent, one member or element per line,
// "key": value, {} and [] when empty, no trailing newline, UTF-8 as is (invalid bytes replaced).
// nlohmann::json objects come out in byte order of their keys; ordered_json in insertion order.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

// pretty_json + write_file_atomic.
std::optional<std::string> write_json_pretty(const std::filesystem::path& path, const nlohmann::json& value);
std::optional<std::string> write_json_pretty(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Outcome of reading one of the shell's files.
enum class ReadStatus { Loaded, Missing, Unreadable };

struct FileBytes {
  ReadStatus status = ReadStatus::Missing;
  std::string bytes;  // when Loaded
  std::string error;  // when Unreadable
  // Unreadable for what stands at the path (not a regular file, over the limit), so waiting will
  // not help; false for a passing failure (no access now, an I/O error).
  bool unusable = false;
};

// Largest file the shell's readers accept; anything bigger is unreadable, not loaded.
inline constexpr std::size_t kMaxStoredFileBytes = 16 * 1024 * 1024;

// Reads a whole regular file (following a symlink). Missing = it does not exist; anything that
// is not a regular file (a folder, a FIFO, a device) or larger than the limit is unreadable.
// Never blocks on a FIFO.
FileBytes read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes = kMaxStoredFileBytes);

}  // namespace tolvik
