/*
 * Looks up embedded web files by path and hands back their plain bytes. A request enters through
 * resolve, which normalises the path with percent_decode, tries a list of candidates through get
 * and labels the hit using content_type_for. get binary-searches the sorted entries and unpacks a
 * compressed one afresh on each call, so nothing is cached and lookups leave the table unchanged.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/panic.hpp"

namespace config {
namespace {

std::optional<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  std::uint8_t buffer[1 << 16];
  BrotliDecoderResult result;
  // Each round offers the whole buffer again, while next_in and avail_in carry on from the
  // previous one. The bytes produced are the buffer size less what is left, as in 65536 - 65000 =
  // 536. A truncated stream leaves the loop still asking for input and is refused below.
  do {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream mean the entry is not one complete stream either.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
                       std::map<std::string, std::vector<std::string>> page_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {
  // get depends on this order. The entries hold views and raw pointers, so the path text and data
  // must outlive the table.
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
}

std::optional<std::string> AssetTable::get(std::string_view exact_path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), exact_path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first entry not less than the path: with "/a.js" and "/c.js", a search
  // for "/b.js" lands on "/c.js", hence the equality test.
  if (it == entries_.end() || it->path != exact_path) return std::nullopt;
  if (!it->compressed) return std::string(reinterpret_cast<const char*>(it->data), it->size);
  auto plain = brotli_decompress(it->data, it->size);
  // The table is constant and made by the build: a broken stream is a build fault.
  if (!plain) plat::panic("embedded asset " + std::string(exact_path) + " is not a valid brotli stream");
  return plain;
}

plat::Result<ResolvedAsset> AssetTable::resolve(std::string_view request_path) const {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Decoding comes before the leading slash is dropped, so "%2Fapp.js" loses its slash too.
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". The content type
  // follows the entry that answered, so a missing script answered by index.html is labelled
  // text/html.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = get(candidate)) return ResolvedAsset{candidate, std::move(*bytes), content_type_for(candidate)};
  }
  return plat::fail("asset not found: " + path);
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.path);
  return out;
}

std::string content_type_for(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // Only the last segment is searched, so the dot in "/v1.2/LICENSE" does not count; a name such
  // as ".hidden" has no extension either.
  if (dot == std::string_view::npos || dot == 0) return "text/plain";  // LICENSE and the like
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},  {"png", "image/png"},
      {"ico", "image/x-icon"},     {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},    {"webp", "image/webp"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},        {"ttf", "font/ttf"},       {"txt", "text/plain"},
      {"map", "application/json"}, {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". Decoded output is not scanned again, so "%2541"
    // yields "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace config
