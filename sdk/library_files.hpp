// The native library's files in the SDK folder (native_libs_v2/<platform>/): the library, its
// ".good" copy, the "temp_" update waiting to be applied, ".part" files being written and
// "download-log.json" (at most three downloads per 24 h). Every copy carries a detached
// signature "<copy>.minisig"; a copy counts as valid only with its format and signature checked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "sdk/endpoints.hpp"
#include "sdk/sdk_client.hpp"

namespace sdk {

inline constexpr std::uint64_t kMinLibraryBytes = 1'048'576;
inline constexpr std::uint64_t kMaxLibraryBytes = 209'715'200;

// The format checks of a Windows x64 DLL (PE machine 0x8664); kept for the maker's other builds.
plat::Status<> check_pe_library(std::string_view bytes);
// The format checks of this system's library: ELF64, little-endian, x86-64.
plat::Status<> check_native_library(std::string_view bytes);

std::filesystem::path library_dir(const std::filesystem::path& root, const std::string& platform_folder);
std::filesystem::path signature_path(const std::filesystem::path& copy);
std::filesystem::path good_copy_path(const std::filesystem::path& library);

// Format and signature of the file and its ".minisig"; the verified bytes on success.
plat::Result<std::string> validate_native_file(const std::filesystem::path& path, const Endpoints& remote);

// Writes "<path>.part", flushes it and renames it over the path.
plat::Status<> write_via_part_file(const std::filesystem::path& path, std::string_view bytes);

// The ".good" copy (and its signature) made to hold the library's bytes; no write when equal.
plat::Status<> save_good_copy(const std::filesystem::path& library);
// A valid ".good" copy written over the library; an invalid one is deleted.
bool restore_good_copy(const std::filesystem::path& library, const Endpoints& remote);

// The counted download times still inside the last 24 hours.
std::vector<std::uint64_t> read_download_log(const std::filesystem::path& log, std::uint64_t now);

// Downloads the library and its signature over the mirror list (120 s per server), checks both
// and writes them to the destination. Refused after three downloads in 24 hours.
plat::Status<> download_native_library(const LibraryName& name, const std::filesystem::path& destination,
                                       const Endpoints& remote, const std::function<bool()>& switch_on,
                                       const std::function<std::uint64_t()>& now_unix);

// 1 when a is newer, -1 when older, 0 when equal ("v" prefixes, missing parts as 0).
int compare_versions(std::string_view a, std::string_view b);

struct UpdateLoopDeps {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<bool()> switch_on;
  std::function<std::uint64_t()> now_unix;
};
UpdateLoopDeps system_update_loop_deps();

// Body of tolvik-sdk-update: every 600 s fetches version.json and, when it names a newer
// library than the loaded one and no update is waiting, downloads it to "temp_<file>".
void library_update_loop(const std::filesystem::path& dir, const LibraryName& name, const Endpoints& remote,
                         std::shared_ptr<std::atomic<bool>> stop, const UpdateLoopDeps& deps);

}  // namespace sdk
