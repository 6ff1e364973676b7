// The web files compiled into the executable, stored brotli-compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace config {

struct AssetEntry {
  std::string_view path;  // "/index.html"
  const std::uint8_t* data;
  std::size_t size;
  bool compressed = true;  // data is one brotli stream; false for plain bytes (hand-made tables)
};

struct ResolvedAsset {
  std::string path;   // the entry that answered
  std::string bytes;  // plain bytes
  std::string content_type;
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
             std::map<std::string, std::vector<std::string>> page_hashes = {});

  // The embedded table generated from ui/ at build time.
  static AssetTable embedded();

  // Exact-path lookup of the plain bytes.
  std::optional<std::string> get(std::string_view exact_path) const;
  // The resolver shared by the asset scheme and the native translation loader: a trailing "/"
  // is dropped, the path percent-decoded, one leading "/" is optional, "" means index.html;
  // a missing path is retried with ".html", then "/index.html", then index.html itself.
  // Only when even that is missing: the error "asset not found: <path>".
  plat::Result<ResolvedAsset> resolve(std::string_view request_path) const;

  // "'sha256-<base64>'" of every .js asset's plain bytes, ascending.
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // Page path -> the hashes of its inline scripts.
  const std::map<std::string, std::vector<std::string>>& page_hashes() const { return page_hashes_; }
  std::vector<std::string> paths() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<AssetEntry> entries_;  // sorted by path
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

// The content type for a path, by its extension.
std::string content_type_for(std::string_view path);

// Percent-decoding; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace config
