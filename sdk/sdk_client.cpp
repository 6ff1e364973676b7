/*
 * Names the native library and builds the client object from the program's identity, refusing a
 * blank key or device name before it looks up a folder.
 */
#include "sdk/sdk_client.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace sdk {

const LibraryName& native_library_name() {
  // Never destroyed: threads may still read it while exit() runs on another thread.
  static const auto* name = new LibraryName{"linux_amd64", "libcorravine.so"};
  return *name;
}

plat::Result<std::shared_ptr<SdkClient>> create_sdk(const SdkIdentity& identity,
                                                    std::optional<std::filesystem::path> storage_dir,
                                                    const Endpoints& remote) {
  SdkConfig config;
  // A missing key becomes an empty text, so the blank check below refuses both cases with one
  // message.
  config.api_key = identity.api_key.value_or("");
  config.device_name = identity.app_name;
  config.app_version = identity.app_version;
  config.device_info = fmt::format("Tolvik Windows utilities ({})", identity.app_id);
  config.storage_dir = storage_dir;
  if (plat::is_blank(config.api_key)) return plat::fail(std::string("api_key cannot be empty"));
  if (plat::is_blank(config.device_name)) return plat::fail(std::string("device_name cannot be empty"));
  // The config keeps the caller's choice of folder, possibly none; root is the folder that choice
  // resolves to.
  std::filesystem::path root;
  if (storage_dir) {
    root = *storage_dir;
  } else {
    std::error_code ec;
    // The error_code overload turns a failed lookup into a returned error instead of an exception.
    root = std::filesystem::current_path(ec);
    if (ec) return plat::fail(ec.message());
  }
  return std::make_shared<SdkClient>(std::move(config), std::move(root), remote);
}

}  // namespace sdk
