// The web files compiled into the executable, stored brotli-compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct AssetEntry {
  std::string_view path;  // "/index.html"
  const std::uint8_t* data;
  std::size_t size;
};

struct ResolvedAsset {
  std::string path;  // the entry that answered
  std::string bytes; // plain bytes
  std::string content_type;
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes);

  // The embedded table generated from ui/ at build time.
  static AssetTable embedded();

  // Exact-path lookup of the plain bytes.
  std::optional<std::string> get(std::string_view exact_path) const;
  // The framework's resolver: see asset_table.cpp. Error text "asset not found: <path>".
  std::optional<ResolvedAsset> resolve(std::string_view request_path, std::string* error = nullptr) const;

  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  std::vector<std::string> paths() const;

 private:
  std::vector<AssetEntry> entries_;  // sorted by path
  std::vector<std::string> script_hashes_;
};

}  // namespace config
