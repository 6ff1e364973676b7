/*
 * Reads a small file, cuts it at the first newline and returns what is left only if it has the
 * form of a machine id.
 */
#include "platform/machine_id.hpp"

#include <algorithm>
#include <variant>

#include "platform/regular_file.hpp"

namespace plat {

std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
  auto text = read_regular_file(path, 4096);
  if (!text.ok()) return std::nullopt;
  std::string id = text.value();
  if (auto newline = id.find('\n'); newline != std::string::npos) id.resize(newline);
  bool hex = std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // all_of is true for an empty string, so the length test is what rejects an empty file.
  if (id.size() != 32 || !hex) return std::nullopt;
  return id;
}

}  // namespace plat
