// Loading a shared object from bytes already in memory: they go to a sealed memfd and are
// loaded from there, so what runs is exactly what the caller checked, whatever happens to the
// file on disk afterwards. Handles are never closed: a loaded library stays for the process.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace plat {

// dlopen(RTLD_NOW | RTLD_LOCAL) of the bytes; the error is dlerror()'s text.
Result<void*> load_shared_object_from_bytes(std::string_view bytes, const std::string& display_name);
// dlsym; null when the object has no such symbol.
void* shared_object_symbol(void* handle, const char* name);
void close_shared_object(void* handle);

}  // namespace plat
