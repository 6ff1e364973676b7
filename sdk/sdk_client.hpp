// The program's handle on the maker's sharing SDK: its configuration, its folder, the local
// service's port and the locks around it. The owner keeps one for its whole sharing run; a
// delegate makes one for a single consent post.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "sdk/endpoints.hpp"

namespace sdk {

struct SdkConfig {
  std::string api_key;
  std::string device_name;
  std::string app_version = "0.1.0";
  std::string device_info = "corravine-c";
  std::optional<std::filesystem::path> storage_dir;
  bool log_to_file = true;
  bool debug = false;
};

// The platform folder and file name of the native library on this system.
struct LibraryName {
  std::string platform_folder;
  std::string file_name;
};
const LibraryName& native_library_name();

struct ClientState {
  std::optional<LibraryName> library;
  std::optional<std::uint16_t> port;
  bool running = false;
};

class SdkClient {
 public:
  SdkClient(SdkConfig config, std::filesystem::path root, Endpoints remote)
      : config(std::move(config)), root(std::move(root)), remote(std::move(remote)) {}

  const SdkConfig config;
  const std::filesystem::path root;
  const Endpoints remote;
  // Shared with the library update thread; setting it ends that thread.
  std::shared_ptr<std::atomic<bool>> update_stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> update_thread_started{false};

  // Held for a whole initialise; otherwise only to read or write the fields. Never held together
  // with request_lock.
  std::mutex state_lock;
  ClientState state;
  // Serialises this client's requests to its local service.
  std::mutex request_lock;

  ClientState state_snapshot() {
    std::lock_guard lock(state_lock);
    return state;
  }
};

struct SdkIdentity {
  std::optional<std::string> api_key;  // the built-in key, none without one
  std::string app_name;
  std::string app_version;
  std::string app_id;
};

// Reads no file, makes no request and creates no folder.
plat::Result<std::shared_ptr<SdkClient>> create_sdk(const SdkIdentity& identity,
                                                    std::optional<std::filesystem::path> storage_dir,
                                                    const Endpoints& remote = built_in_endpoints());

}  // namespace sdk
