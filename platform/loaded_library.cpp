/*
 * Looks up a symbol in a library the process already has mapped. The loader's list of mapped
 * objects turns a bare file name into the full path, and that path is then opened again, without
 * loading, to get a handle for the symbol search.
 */
#include "platform/loaded_library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <optional>
#include <string_view>

namespace plat {
namespace {

struct Search {
  std::string_view file_name;
  std::optional<std::string> path;
};

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (info->dlpi_name == nullptr) return 0;
  std::string_view path = info->dlpi_name;
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the part after the last slash is compared, and it must match whole: "libc.so" does not
  // match "/lib/libc.so.6".
  if (name != search->file_name) return 0;
  search->path = std::string(path);
  // A non-zero return stops dl_iterate_phdr, so the first match wins.
  return 1;
}

}  // namespace

std::variant<void*, LibraryLookupError> loaded_library_symbol(const std::string& file_name, const std::string& symbol) {
  Search search{file_name, std::nullopt};
  dl_iterate_phdr(visit, &search);
  if (!search.path) return LibraryLookupError::NotLoaded;
  // RTLD_NOLOAD: a handle to the copy already mapped, or nothing; it never maps a new one.
  void* handle = dlopen(search.path->c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return LibraryLookupError::NotLoaded;
  void* address = dlsym(handle, symbol.c_str());
  // Gives back only the reference dlopen just took.
  dlclose(handle);
  if (address == nullptr) return LibraryLookupError::NoSymbol;
  return address;
}

}  // namespace plat
