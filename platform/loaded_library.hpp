// A symbol of a shared library that this process has already loaded, found by the library's file
// name; nothing is ever loaded here.
#pragma once

#include <string>
#include <variant>

namespace plat {

enum class LibraryLookupError { NotLoaded, NoSymbol };

// The address of `symbol` in the loaded library whose path ends in the file name `file_name`.
std::variant<void*, LibraryLookupError> loaded_library_symbol(const std::string& file_name, const std::string& symbol);

}  // namespace plat
