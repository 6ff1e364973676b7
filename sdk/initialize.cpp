/*
 * Brings the client up in one blocking run: gets a verified native library loaded, then adopts or
 * starts its local server and notes the port in the client's state. initialize() holds the state
 * lock while an Initialise object takes the steps in order: waiting update, load, backup, service.
 * A copy that fails to validate or load is deleted, and the ".good" copy and then a download are
 * tried in its place. The loaded library belongs to the process, so a run that finds one skips the
 * disk search.
 */
#include "sdk/initialize.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "sdk/domain_switch.hpp"
#include "sdk/local_service.hpp"
#include "sdk/native_library.hpp"
#include "shell/storage/file_ops.hpp"

namespace sdk {

namespace fs = std::filesystem;

namespace {

// Twenty probes 300 ms apart give the server about 6 s to answer, plus the time the probes
// themselves take.
constexpr int kStartProbes = 20;
constexpr auto kStartProbePause = std::chrono::milliseconds(300);
constexpr const char* kLeastVersionWithLogFile = "2.3.4";

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Library and signature are removed together, since neither passes validation without the other.
void remove_copy(const fs::path& path) {
  remove_quietly(path);
  remove_quietly(signature_path(path));
}

// A path handed to the library; none when it cannot be a C string.
std::optional<std::string> c_path(const fs::path& path) {
  std::string text = plat::utf8_lossy(path.string(), plat::InvalidUtf8::EachByte);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Binds to port 0 so that the kernel picks a free port, and getsockname reads back which one. The
// socket is closed before returning because the server has to bind that port itself.
plat::Result<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return plat::fail(std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Copied before close(), which may overwrite errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    return plat::fail(error);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
  auto file = tolvik::read_file_bytes(path, 64);
  if (file.status != tolvik::ReadStatus::Loaded) return std::nullopt;
  auto text = plat::trim_white_space(file.bytes);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // At most five digits reach stoul, so it can't throw; "99999" gets through here and is refused
  // by the range test. A file holding " +8080\n" gives 8080.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned long value = std::stoul(std::string(text));
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Lives for one initialize() call and holds references to its arguments. The caller must hold the
// client's state lock, because running_on writes to the state.
class Initialise {
 public:
  Initialise(SdkClient& client, const InitializeDeps& deps)
      : client_(client),
        deps_(deps),
        name_(native_library_name()),
        dir_(library_dir(client.root, name_.platform_folder)),
        library_(dir_ / name_.file_name) {}

  plat::Status<> run() {
    // Without a key nothing could ever be verified: no file is touched and nothing downloaded.
    if (plat::is_blank(client_.remote.signing_pubkey))
      return plat::fail(std::string("no signing key for the native library in this build"));
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return plat::fail(ec.message());
    // Must come before find_and_load: once a library is loaded, the update would have to wait for
    // another process.
    if (auto applied = apply_waiting_update(); !applied.ok()) return applied;
    auto loaded = find_and_load();
    if (!loaded.ok()) return plat::fail(loaded.error());
    // A library loaded earlier from another folder proves nothing about the file at library_, so
    // only a matching path is backed up. A failed backup doesn't stop the start.
    if ((*loaded)->path == library_) (void)save_good_copy(library_);
    return start_service(**loaded);
  }

 private:
  // A waiting update replaces the library only while none is loaded in this process: a loaded
  // library keeps its bytes anyway, and replacing it under a running process gains nothing.
  plat::Status<> apply_waiting_update() {
    const fs::path waiting = dir_ / ("temp_" + name_.file_name);
    std::error_code ec;
    if (!fs::exists(waiting, ec) || loaded_native_library()) return plat::kOk;
    // An invalid update is dropped without an error, and the run goes on with the current library.
    if (!validate_native_file(waiting, client_.remote).ok()) {
      remove_copy(waiting);
      return plat::kOk;
    }
    // Keeps the current library as the ".good" copy if there is none yet, so there is something to
    // return to when the update won't load.
    if (fs::exists(library_, ec) && !fs::exists(good_copy_path(library_), ec) &&
        validate_native_file(library_, client_.remote).ok())
      (void)save_good_copy(library_);
    // The signature moves first. If the library's rename then fails, the old library is left
    // beside the new signature; a later run refuses that pair and turns to the ".good" copy.
    if (::rename(signature_path(waiting).c_str(), signature_path(library_).c_str()) != 0 ||
        ::rename(waiting.c_str(), library_.c_str()) != 0) {
      std::string error = std::strerror(errno);
      remove_copy(waiting);
      return plat::fail(fmt::format("failed to apply library update: {}", error));
    }
    return plat::kOk;
  }

  // Validates the file itself and passes on the bytes that were checked. A library already in the
  // process is returned without looking at the disk.
  plat::Result<const NativeLibrary*> load() {
    if (auto* lib = loaded_native_library()) return lib;
    auto bytes = validate_native_file(library_, client_.remote);
    if (!bytes.ok()) return plat::fail(bytes.error());
    return load_native_library(library_, *bytes);
  }

  // load_error is set when an earlier load has already failed. It also ends the recursion: with it
  // set, a second failed load is returned as it is instead of going back to after_failed_load.
  plat::Result<const NativeLibrary*> download_and_load(const std::optional<std::string>& load_error) {
    auto downloaded = download_native_library(name_, library_, client_.remote, deps_.switch_on, deps_.now_unix);
    if (!downloaded.ok()) {
      if (load_error) return plat::fail(fmt::format("{}; re-download: {}", *load_error, downloaded.error()));
      return plat::fail(downloaded.error());
    }
    auto loaded = load();
    if (loaded.ok() || load_error) return loaded;
    return after_failed_load(loaded.error());
  }

  plat::Result<const NativeLibrary*> after_failed_load(const std::string& error) {
    remove_copy(library_);
    if (restore_good_copy(library_, client_.remote)) {
      auto again = load();
      if (again.ok()) return again;
      // The backup passed validation but wouldn't load either, so both copies go and a download is
      // the last resort.
      remove_copy(library_);
      remove_copy(good_copy_path(library_));
    }
    return download_and_load(error);
  }

  plat::Result<const NativeLibrary*> find_and_load() {
    if (auto* lib = loaded_native_library()) return lib;
    std::error_code ec;
    // A signature left without its library also enters here, fails validation and is cleaned up.
    if (fs::exists(library_, ec) || fs::exists(signature_path(library_), ec)) {
      if (!validate_native_file(library_, client_.remote).ok()) {
        remove_copy(library_);
        if (!restore_good_copy(library_, client_.remote)) return download_and_load(std::nullopt);
      }
      auto loaded = load();
      if (loaded.ok()) return loaded;
      return after_failed_load(loaded.error());
    }
    return download_and_load(std::nullopt);
  }

  plat::Status<> start_service(const NativeLibrary& lib) {
    const fs::path data = native_data_dir(client_.root);
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec) return plat::fail(ec.message());
    if (lib.set_storage_dir) {
      if (auto path = c_path(data)) (void)take_c_string(lib.free_c_string, lib.set_storage_dir(path->c_str()));
    }
    if (client_.config.log_to_file && lib.set_log_file) {
      auto version = lib.version();
      // The log file is skipped when the version is unknown or below 2.3.4; parts compare as
      // numbers, so 2.3.10 qualifies.
      if (version && compare_versions(*version, kLeastVersionWithLogFile) >= 0) {
        if (auto path = c_path(data / "corravine.log"))
          (void)take_c_string(lib.free_c_string, lib.set_log_file(path->c_str()));
      }
    }
    const fs::path port_file = port_file_path(client_.root);
    if (auto noted = read_port_file(port_file)) {
      // Only a server this process's library started is adopted: anything else answering on a
      // port named in a file other processes can write would be handed the API key.
      if (port_started_by_this_process() == *noted && status_probe(*noted)) return running_on(*noted);
      // The noted port can't be adopted, so a server of this library is stopped and the stale note
      // removed before a new start.
      lib.stop_server();
      remove_quietly(port_file);
    }
    auto port = free_port();
    if (!port.ok()) return plat::fail(port.error());
    if (auto started = lib.start_server(*port); !started) {
      return plat::fail(fmt::format("Go server failed to start: {}", started.error()));
    }
    for (int i = 0; i < kStartProbes; ++i) {
      deps_.sleep(kStartProbePause);
      if (!status_probe(*port)) continue;
      // Written only once the server has answered, so a port that never worked isn't noted.
      if (auto written = write_via_part_file(port_file, std::to_string(*port)); !written.ok())
        return plat::fail(written.error());
      return running_on(*port);
    }
    // Otherwise the silent server would go on running after a failed result.
    lib.stop_server();
    return plat::fail(fmt::format("Go server started but /status failed on port {}", *port));
  }

  plat::Status<> running_on(std::uint16_t port) {
    client_.state.library = name_;
    client_.state.port = port;
    client_.state.running = true;
    return plat::kOk;
  }

  SdkClient& client_;
  const InitializeDeps& deps_;
  // dir_ is built from name_ and library_ from both, so these members must stay declared in this
  // order.
  const LibraryName& name_;
  const fs::path dir_;
  const fs::path library_;
};

}  // namespace

InitializeDeps system_initialize_deps() {
  return {[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, dns_switch_on,
          system_update_loop_deps().now_unix,
          [](SdkClient& client) {
            auto dir = library_dir(client.root, native_library_name().platform_folder);
            // The thread gets copies and the shared stop flag, never a reference to the client,
            // which may be gone before the loop ends.
            auto stop = client.update_stop;
            auto remote = client.remote;
            (void)plat::spawn_thread("tolvik-sdk-update", [dir, stop, remote] {
              auto deps = system_update_loop_deps();
              // The default deps leave switch_on empty, so it has to be filled in before the loop
              // runs.
              deps.switch_on = dns_switch_on;
              library_update_loop(dir, native_library_name(), remote, stop, deps);
            });
          }};
}

plat::Status<> initialize(SdkClient& client, const InitializeDeps& deps) {
  {
    std::unique_lock lock(client.state_lock);
    // A client marked as running is still probed, so a server that has died leads to a fresh run.
    if (!(client.state.running && client.state.port && status_probe(*client.state.port))) {
      auto result = Initialise(client, deps).run();
      if (!result.ok()) return result;
    } else {
      return plat::kOk;
    }
  }
  // Clears an earlier stop request; with the flag still set, a newly started loop would return at
  // its first check.
  client.update_stop->store(false);
  // exchange returns the old value, so of several concurrent callers only one sees false and
  // starts the thread.
  if (!client.update_thread_started.exchange(true) && deps.start_update_thread) deps.start_update_thread(client);
  return plat::kOk;
}

}  // namespace sdk
