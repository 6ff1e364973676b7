// The maker's native sharing library: loaded once per process and never unloaded, with its four
// required and three optional C exports. Every string it returns is copied and handed back to
// FreeCString_C exactly once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace sdk {

struct NativeLibrary {
  using StartFn = char* (*)(int);
  using NoArgFn = char* (*)();
  using FreeFn = void (*)(char*);
  using PathFn = char* (*)(const char*);

  std::filesystem::path path;
  void* module = nullptr;
  StartFn start_go_server = nullptr;
  NoArgFn stop_go_server = nullptr;
  NoArgFn get_version = nullptr;
  FreeFn free_c_string = nullptr;
  NoArgFn get_device_id = nullptr;   // optional
  PathFn set_storage_dir = nullptr;  // optional
  PathFn set_log_file = nullptr;     // optional

  std::optional<std::string> version() const;
  // StartGoServer_C: started for a null or empty reply, else failed with its text. Notes the port.
  plat::Status<> start_server(std::uint16_t port) const;
  // Calls StopGoServer_C and releases its text unread.
  void stop_server() const;
};

// The port this process's library was last asked to serve on: the only local server this
// process adopts.
std::optional<std::uint16_t> port_started_by_this_process();

// The loaded library, or null before the first successful load.
const NativeLibrary* loaded_native_library();

// Loads the library from bytes the caller has verified (they are loaded from memory, never
// from the file again). Once one is loaded, later calls return it whatever they pass.
plat::Result<const NativeLibrary*> load_native_library(const std::filesystem::path& path,
                                                       std::string_view verified_bytes);

// Copies the NUL-terminated text (invalid UTF-8 replaced), then releases it once; none for null.
std::optional<std::string> take_c_string(void (*release)(char*), char* text);

}  // namespace sdk
