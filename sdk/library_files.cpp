/*
 * Looks after the native library on disk: checks copies, saves and restores them, downloads within
 * a daily limit and watches for newer versions. A copy is a pair, the library and its ".minisig"
 * file, and validate_native_file accepts only the two together. Downloads and restores are checked
 * in memory before anything is written to their destination. The update loop leaves the library in
 * use alone and stores a newer one under a "temp_" name, which sdk/initialize.cpp moves into place
 * at a later start.
 */
#include "sdk/library_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "sdk/library_signature.hpp"
#include "sdk/mirror_urls.hpp"
#include "sdk/native_library.hpp"
#include "sdk/remote_http.hpp"
#include "shell/storage/file_ops.hpp"

namespace sdk {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeadBytes = 1024;
constexpr std::uint64_t kDaySecs = 86'400;
constexpr std::size_t kDownloadsPerDay = 3;
constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr auto kFeedTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxSignatureBytes = 4096;
constexpr std::size_t kMaxFeedBytes = 64 * 1024;
// 120 sleeps of 5 s put 600 s between feed checks, while a stop request is noticed after one sleep
// at most.
constexpr int kUpdateSleeps = 120;
constexpr auto kUpdateSleep = std::chrono::seconds(5);

std::string errno_text() { return std::strerror(errno); }

// Each byte goes through unsigned char, or values from 0x80 up would be sign-extended and spoil
// the higher bytes. The caller must know that at + 3 is in range.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The checks every copy passes before its own format is looked at: no text page, a sane size.
plat::Status<> check_common(std::string_view bytes) {
  auto head = bytes.substr(0, kHeadBytes);
  std::size_t skip = 0;
  while (skip < head.size()) {
    auto c = static_cast<unsigned char>(head[skip]);
    // Skips white space and the bytes of a UTF-8 byte order mark, so a page that starts with them
    // is still recognised by its first '<'.
    if (c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == 0xEF || c == 0xBB || c == 0xBF) {
      ++skip;
    } else {
      break;
    }
  }
  const std::string text = plat::ascii_lower(plat::utf8_lossy(head.substr(skip), plat::InvalidUtf8::EachByte));
  // A leading '{' catches JSON error replies. Only the first 1024 bytes are searched, already
  // lower-cased, so "<HTML" matches too.
  if ((!text.empty() && (text.front() == '<' || text.front() == '{')) || text.find("<html") != std::string::npos ||
      text.find("<!doctype") != std::string::npos)
    return plat::fail(std::string("downloaded file is an HTML/text page, not a native library"));
  // The format checks read fixed offsets up to 0x3F without a length test of their own, so this
  // minimum must not drop below 64 bytes.
  if (bytes.size() < kMinLibraryBytes)
    return plat::fail(fmt::format("native library too small ({} bytes), probably truncated", bytes.size()));
  if (bytes.size() > kMaxLibraryBytes)
    return plat::fail(fmt::format("native library too large ({} bytes)", bytes.size()));
  return plat::kOk;
}

plat::Result<std::string> read_whole(const fs::path& path, std::size_t max) {
  auto file = tolvik::read_file_bytes(path, max);
  if (file.status == tolvik::ReadStatus::Loaded) return std::move(file.bytes);
  if (file.status == tolvik::ReadStatus::Missing) return plat::fail(std::string("No such file or directory"));
  return plat::fail(file.error);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Passes the library's plain name whatever the file on disk is called, so "temp_" and ".good"
// copies are checked under the same name as the library itself.
plat::Status<> verify_bytes(std::string_view bytes, std::string_view signature, const Endpoints& remote) {
  return verify_minisign(bytes, signature, remote.signing_pubkey, native_library_name().file_name);
}

// One URL of the mirror list: the library, then its signature from the same server.
struct Downloaded {
  std::string library;
  std::string signature;
};

}  // namespace

plat::Status<> check_pe_library(std::string_view bytes) {
  if (auto common = check_common(bytes); !common.ok()) return common;
  if (bytes.substr(0, 2) != "MZ") return plat::fail(std::string("not a Windows DLL (no MZ header)"));
  // Held in 64 bits so that pe + 4 can't wrap round when the header field is near 0xFFFFFFFF.
  const std::uint64_t pe = le32(bytes, 0x3C);
  // The length is given because the signature contains zero bytes, where a plain literal would be
  // cut off.
  if (pe + 4 > bytes.size() || bytes.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return plat::fail(std::string("not a Windows DLL (no PE signature)"));
  if (pe + 6 > bytes.size()) return plat::fail(std::string("truncated PE header"));
  const std::uint16_t machine = le16(bytes, pe + 4);
  if (machine != 0x8664) return plat::fail(fmt::format("Windows DLL is for the wrong CPU (machine 0x{:04X})", machine));
  return plat::kOk;
}

plat::Status<> check_native_library(std::string_view bytes) {
  if (auto common = check_common(bytes); !common.ok()) return common;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape.
  if (bytes.substr(0, 4) !=
      "\x7F"
      "ELF")
    return plat::fail(std::string("not a Linux shared library (no ELF header)"));
  // Byte 4 is the ELF class, 2 for 64-bit, and byte 5 the byte order, 1 for little-endian.
  if (bytes[4] != 2 || bytes[5] != 1) return plat::fail(std::string("not a 64-bit little-endian Linux shared library"));
  const std::uint16_t type = le16(bytes, 16);
  // Type 3 is a shared object; plain executables have type 2.
  if (type != 3) return plat::fail(fmt::format("not a Linux shared library (ELF type {})", type));
  const std::uint16_t machine = le16(bytes, 18);
  if (machine != 0x3E)
    return plat::fail(fmt::format("Linux shared library is for the wrong CPU (machine 0x{:04X})", machine));
  return plat::kOk;
}

fs::path library_dir(const fs::path& root, const std::string& platform_folder) {
  return root / "native_libs_v2" / platform_folder;
}

fs::path signature_path(const fs::path& copy) { return fs::path(copy.string() + ".minisig"); }

fs::path good_copy_path(const fs::path& library) { return fs::path(library.string() + ".good"); }

// Returns the very bytes that passed, so a caller can go on with them instead of reading a file
// that may have changed since.
plat::Result<std::string> validate_native_file(const fs::path& path, const Endpoints& remote) {
  struct stat st {};
  // The size is tested before reading, so an oversized file is refused without being loaded into
  // memory.
  if (::stat(path.c_str(), &st) != 0) return plat::fail(errno_text());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLibraryBytes)
    return plat::fail(fmt::format("native library too large ({} bytes)", st.st_size));
  auto bytes = read_whole(path, kMaxLibraryBytes);
  if (!bytes.ok()) return plat::fail(bytes.error());
  if (auto format = check_native_library(*bytes); !format.ok()) return plat::fail(format.error());
  auto signature = read_whole(signature_path(path), kMaxSignatureBytes);
  if (!signature.ok()) return plat::fail(std::string("native library signature missing"));
  if (auto verified = verify_bytes(*bytes, *signature, remote); !verified.ok()) return plat::fail(verified.error());
  return std::move(*bytes);
}

// Writes to a ".part" file in the same folder and renames it over the target, so a reader finds
// either the old content or the whole new one. A missing folder is created first.
plat::Status<> write_via_part_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return plat::fail(ec.message());
  }
  const fs::path part = path.string() + ".part";
  // O_TRUNC clears what an interrupted write left behind, and O_NOFOLLOW makes the open fail if
  // the part file's name is a symbolic link.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return plat::fail(errno_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal came before any byte was written, so the same write is tried again; a short write
    // just moves done forward.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = errno_text();
      ::close(fd);
      return plat::fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    auto error = errno_text();
    ::close(fd);
    return plat::fail(error);
  }
  ::close(fd);
  if (::rename(part.c_str(), path.c_str()) != 0) {
    auto error = errno_text();
    remove_quietly(part);
    return plat::fail(fmt::format("couldn't save {}: {}", path.string(), error));
  }
  return plat::kOk;
}

// Copies the pair without validating it, so call it only for a library that has just been loaded
// or validated.
plat::Status<> save_good_copy(const fs::path& library) {
  auto bytes = read_whole(library, kMaxLibraryBytes);
  if (!bytes.ok()) return plat::fail(bytes.error());
  auto signature = read_whole(signature_path(library), kMaxSignatureBytes);
  if (!signature.ok()) return plat::fail(signature.error());
  const auto good = good_copy_path(library);
  std::error_code ec;
  const auto good_size = fs::file_size(good, ec);
  // Cheap tests come first: size, then signature, then the full bytes. An identical backup isn't
  // written again.
  if (!ec && good_size == bytes->size()) {
    auto existing_sig = read_whole(signature_path(good), kMaxSignatureBytes);
    auto existing = existing_sig.ok() && *existing_sig == *signature
                        ? read_whole(good, kMaxLibraryBytes)
                        : plat::Result<std::string>(plat::fail(std::string()));
    if (existing.ok() && *existing == *bytes) return plat::kOk;
  }
  if (auto written = write_via_part_file(good, *bytes); !written.ok()) return written;
  return write_via_part_file(signature_path(good), *signature);
}

// Returns true only when the backup was valid and both files were written. A backup that fails
// validation is deleted, so later runs don't try it again.
bool restore_good_copy(const fs::path& library, const Endpoints& remote) {
  const auto good = good_copy_path(library);
  std::error_code ec;
  if (!fs::exists(good, ec)) return false;
  auto bytes = validate_native_file(good, remote);
  if (!bytes.ok()) {
    remove_quietly(good);
    remove_quietly(signature_path(good));
    return false;
  }
  auto signature = read_whole(signature_path(good), kMaxSignatureBytes);
  if (!signature.ok()) return false;
  return write_via_part_file(library, *bytes).ok() && write_via_part_file(signature_path(library), *signature).ok();
}

// Gives the download times that still count towards the limit. A missing, unreadable or malformed
// log counts as no downloads, and a single entry that isn't an unsigned number voids the whole
// list.
std::vector<std::uint64_t> read_download_log(const fs::path& log, std::uint64_t now) {
  std::vector<std::uint64_t> out;
  auto bytes = read_whole(log, 64 * 1024);
  if (!bytes.ok()) return out;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*bytes);
  } catch (const nlohmann::json::exception&) {
    return out;
  }
  if (!j.is_object()) return out;
  auto downloads = j.find("downloads");
  if (downloads == j.end() || !downloads->is_array()) return out;
  for (const auto& entry : *downloads)
    if (!entry.is_number_unsigned()) return {};
  for (const auto& entry : *downloads) {
    auto t = entry.get<std::uint64_t>();
    // A time in the future (a clock once set ahead) would block downloads for as long; it is
    // counted as now.
    if (t > now) t = now;
    // A download exactly 86,400 s old no longer counts. Since t is at most now here, a huge logged
    // value can't make the sum wrap.
    if (now < t + kDaySecs) out.push_back(t);
  }
  return out;
}

plat::Status<> download_native_library(const LibraryName& name, const fs::path& destination, const Endpoints& remote,
                                       const std::function<bool()>& switch_on,
                                       const std::function<std::uint64_t()>& now_unix) {
  if (!destination.has_parent_path()) return plat::fail(std::string("library path has no folder"));
  // The log sits beside the destination, so downloads at start and those of the update loop share
  // one limit when they use the same folder.
  const fs::path log = destination.parent_path() / "download-log.json";
  auto counted = read_download_log(log, now_unix());
  if (counted.size() >= kDownloadsPerDay) {
    // The oldest entry is the first to expire, so it decides when the next try is possible.
    const std::uint64_t oldest = *std::min_element(counted.begin(), counted.end());
    const std::uint64_t now = now_unix();
    const std::uint64_t wait = oldest + kDaySecs > now ? oldest + kDaySecs - now : 0;
    // Rounds up to full hours and says at least 1. If the oldest download was 10 h ago, 50,400 s
    // remain, which gives 14; one second more would give 15.
    const std::uint64_t hours = std::max<std::uint64_t>(1, (wait + 3599) / 3600);
    return plat::fail(
        fmt::format("native library downloaded {} times in 24 h; next try in about {} h", counted.size(), hours));
  }
  const auto urls =
      mirror_urls(remote.content_base() + "/" + name.platform_folder + "/" + name.file_name, remote, switch_on);
  if (urls.empty()) return plat::fail(std::string("download failed"));
  std::string last_error = "download failed";
  bool logged = false;
  // Adds at most one entry per call, however many mirrors are tried. It runs once a body has
  // arrived and before the checks, so an unusable file counts too, while failed requests, error
  // statuses and empty bodies don't.
  auto count_download = [&] {
    if (logged) return;
    logged = true;
    auto entries = read_download_log(log, now_unix());
    entries.push_back(now_unix());
    nlohmann::json j{{"downloads", entries}};
    (void)write_via_part_file(log, j.dump());
  };
  for (const auto& url : urls) {
    plat::HttpRequest request;
    request.url = url;
    request.max_body = kMaxLibraryBytes;
    auto result = remote_request(request, kDownloadTimeout);
    if (!result.ok() && result.error().kind == plat::HttpError::Kind::TooLarge) {
      count_download();
      // The real size isn't at hand, so the message names the smallest size above the limit.
      last_error = fmt::format("native library too large ({} bytes)", kMaxLibraryBytes + 1);
      continue;
    }
    if (!result.ok() || result->status >= 400) {
      last_error = http_error_text(url, result);
      continue;
    }
    if (result->body.empty()) {
      last_error = fmt::format("{}: empty download", url);
      continue;
    }
    count_download();
    // Checked before the signature is requested, so an error page doesn't cost a second request.
    if (auto format = check_native_library(result->body); !format.ok()) {
      last_error = format.error();
      continue;
    }
    plat::HttpRequest sig_request;
    sig_request.url = url + ".minisig";
    sig_request.max_body = kMaxSignatureBytes;
    auto sig = remote_request(sig_request, kDownloadTimeout);
    if (!sig.ok() || sig->status >= 400) {
      last_error = http_error_text(url + ".minisig", sig);
      continue;
    }
    if (auto verified = verify_bytes(result->body, sig->body, remote); !verified.ok()) {
      last_error = verified.error();
      continue;
    }
    // A failed write returns at once, since another mirror wouldn't cure a local disk error.
    if (auto written = write_via_part_file(destination, result->body); !written.ok()) return written;
    return write_via_part_file(signature_path(destination), sig->body);
  }
  return plat::fail(last_error);
}

// Returns 1, 0 or -1, comparing dot-separated parts as numbers. "v2.3.10" is newer than "2.3.4"
// because 10 > 4, and "2.3" equals "2.3.0" because missing parts count as 0, as do parts that
// don't parse.
int compare_versions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view text) {
    text = plat::trim_white_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    for (;;) {
      auto dot = text.find('.', start);
      auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      out.push_back(plat::parse_unsigned_decimal(part).value_or(0));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

UpdateLoopDeps system_update_loop_deps() {
  // switch_on stays empty here; the caller sets it before starting the loop.
  return {[](std::chrono::seconds d) { std::this_thread::sleep_for(d); }, nullptr,
          [] {
            auto s =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
            // A clock set before 1970 gives 0 instead of wrapping to a huge time.
            return s.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s.count());
          }};
}

// Runs until the stop flag is set, so it needs a thread of its own. The first feed check comes
// after a full wait, and a failed round simply leads to the next one.
void library_update_loop(const fs::path& dir, const LibraryName& name, const Endpoints& remote,
                         std::shared_ptr<std::atomic<bool>> stop, const UpdateLoopDeps& deps) {
  if (dir.empty()) return;
  for (;;) {
    for (int i = 0; i < kUpdateSleeps; ++i) {
      if (stop->load()) return;
      deps.sleep(kUpdateSleep);
    }
    std::optional<std::string> latest;
    for (const auto& url : mirror_urls(remote.content_base() + "/version.json", remote, deps.switch_on)) {
      plat::HttpRequest request;
      request.url = url;
      request.max_body = kMaxFeedBytes;
      auto result = remote_request(request, kFeedTimeout);
      if (!result.ok() || result->status >= 400) continue;
      nlohmann::json feed;
      try {
        feed = nlohmann::json::parse(result->body);
      } catch (const nlohmann::json::exception&) {
        continue;
      }
      if (feed.is_object()) {
        auto v = feed.find("dynamicBindingVersion");
        if (v != feed.end() && v->is_string()) latest = v->get<std::string>();
      }
      // The first mirror that returns valid JSON settles the round, even when it names no version.
      break;
    }
    const auto* lib = loaded_native_library();
    if (!lib) continue;
    auto current = lib->version();
    // Only a strictly newer version is fetched; an equal or older one, or an unknown version on
    // either side, is passed over.
    if (!latest || latest->empty() || !current || current->empty() || compare_versions(*latest, *current) != 1)
      continue;
    // apply_waiting_update in sdk/initialize.cpp looks for this same name, so the two must change
    // together.
    const fs::path waiting = dir / ("temp_" + name.file_name);
    std::error_code ec;
    // An update already waiting isn't fetched again, which would use up the daily downloads while
    // this process keeps its loaded library.
    if (fs::exists(waiting, ec)) continue;
    (void)download_native_library(name, waiting, remote, deps.switch_on, deps.now_unix);
  }
}

}  // namespace sdk
