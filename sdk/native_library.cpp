#include "sdk/native_library.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "platform/shared_library.hpp"
#include "platform/text.hpp"

namespace sdk {

namespace {

std::atomic<const NativeLibrary*> g_slot{nullptr};
std::atomic<int> g_started_port{-1};

}  // namespace

std::optional<std::string> take_c_string(void (*release)(char*), char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy = plat::utf8_lossy(std::string_view(text, std::strlen(text)), plat::InvalidUtf8::EachByte);
  if (release) release(text);
  return copy;
}

std::optional<std::string> NativeLibrary::version() const { return take_c_string(free_c_string, get_version()); }

void NativeLibrary::stop_server() const { (void)take_c_string(free_c_string, stop_go_server()); }

plat::Status<> NativeLibrary::start_server(std::uint16_t port) const {
  g_started_port.store(port);
  auto reply = take_c_string(free_c_string, start_go_server(static_cast<int>(port)));
  if (!reply || reply->empty()) return plat::kOk;
  return plat::fail(std::move(*reply));
}

std::optional<std::uint16_t> port_started_by_this_process() {
  int port = g_started_port.load();
  if (port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

const NativeLibrary* loaded_native_library() { return g_slot.load(); }

plat::Result<const NativeLibrary*> load_native_library(const std::filesystem::path& path,
                                                       std::string_view verified_bytes) {
  if (auto* loaded = g_slot.load()) return loaded;
  auto module = plat::load_shared_object_from_bytes(verified_bytes, path.filename().string());
  if (!module.ok()) return plat::fail(fmt::format("couldn't load {}: {}", path.string(), module.error()));
  auto lib = std::make_unique<NativeLibrary>();
  lib->path = path;
  lib->module = *module;
  struct Required {
    const char* name;
    void** slot;
  };
  const Required required[] = {{"StartGoServer_C", reinterpret_cast<void**>(&lib->start_go_server)},
                               {"StopGoServer_C", reinterpret_cast<void**>(&lib->stop_go_server)},
                               {"GetVersion_C", reinterpret_cast<void**>(&lib->get_version)},
                               {"FreeCString_C", reinterpret_cast<void**>(&lib->free_c_string)}};
  for (const auto& r : required) {
    *r.slot = plat::shared_object_symbol(*module, r.name);
    if (*r.slot == nullptr) {
      plat::close_shared_object(*module);
      return plat::fail(fmt::format("missing symbol {}: dlsym failed", r.name));
    }
  }
  lib->get_device_id = reinterpret_cast<NativeLibrary::NoArgFn>(plat::shared_object_symbol(*module, "GetDeviceId_C"));
  lib->set_storage_dir =
      reinterpret_cast<NativeLibrary::PathFn>(plat::shared_object_symbol(*module, "SetStorageDir_C"));
  lib->set_log_file = reinterpret_cast<NativeLibrary::PathFn>(plat::shared_object_symbol(*module, "SetLogFile_C"));
  const NativeLibrary* expected = nullptr;
  const NativeLibrary* mine = lib.get();
  if (g_slot.compare_exchange_strong(expected, mine)) {
    (void)lib.release();  // lives for the process, like the module
    return mine;
  }
  plat::close_shared_object(*module);
  return expected;
}

}  // namespace sdk
