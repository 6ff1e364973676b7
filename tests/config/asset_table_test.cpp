/*
 * Checks how front-end files are stored, looked up and served, from small hand-made tables up to
 * the embedded one. Fixture compresses text with Brotli and hands the table entries pointing at
 * its own storage; resolve() then maps loose request paths to entries, while get() takes exact
 * paths only. The embedded tests compare the table with the ui folder under KV_SOURCE_DIR, which
 * must exist at run time and match what was built in. They also recompute script digests from the
 * bytes that resolve() returns.
 */
#include "config/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using config::AssetEntry;
using config::AssetTable;

// Keeps the compressed bytes alive for the entries that point at them.
struct Fixture {
  // A deque does not move its elements on push_back, so the data pointers held in entries stay
  // valid as files are added. In a vector, growth would relocate the strings, and short ones keep
  // their characters inside the string object itself.
  std::deque<std::string> paths, stored;
  std::vector<AssetEntry> entries;

  void add(std::string path, const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    // The encoder takes size as the capacity and gives it back as the number of bytes written.
    // Cutting the buffer here keeps the unused zero bytes out of the stored stream.
    out.resize(size);
    paths.push_back(std::move(path));
    stored.push_back(std::move(out));
    // The entry must be built from the elements just pushed, since the local strings have been
    // moved from by now.
    entries.push_back(
        {paths.back(), reinterpret_cast<const std::uint8_t*>(stored.back().data()), stored.back().size()});
  }
  // The entries point into this Fixture, so each caller keeps it in a named local beside the
  // table.
  AssetTable table() const { return AssetTable(entries, {}); }
};

Fixture site() {
  Fixture f;
  f.add("/index.html", "<!doctype html>page");
  f.add("/about.html", "about page");
  f.add("/docs/index.html", "docs page");
  f.add("/i18n/de.json", "{\"k\":\"Schlüssel\"}");
  f.add("/shared/shell.js", "export const x = 1;");
  f.add("/a b.css", "body{}");
  return f;
}

// The content type follows the entry found, not the request: "/missing.js" falls back to the page
// and is therefore text/html. "/docs" gets as far as the folder page because site() has neither
// "/docs" nor "/docs.html".
TEST(AssetResolver, ResolvesRequestPathsToEntries) {
  const Fixture f = site();
  const AssetTable table = f.table();
  struct Case {
    const char* request;
    const char* entry;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/i18n/de.json", "/i18n/de.json", "application/json"},
      {"i18n/de.json", "/i18n/de.json", "application/json"},
      {"/shared/shell.js/", "/shared/shell.js", "text/javascript"},
      {"/shared%2Fshell.js", "/shared/shell.js", "text/javascript"},
      {"/a%20b.css", "/a b.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/missing.js", "/index.html", "text/html"},
      {"/I18N/DE.JSON", "/index.html", "text/html"},   // exact, case-sensitive
      {"//i18n/de.json", "/index.html", "text/html"},  // only one leading "/" is optional
      // Nothing but table entries: a way out of the folder is just another missing path.
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/%2e%2e/%2E%2E/etc/passwd", "/index.html", "text/html"},
      {"/i18n/../i18n/de.json", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = table.resolve(c.request);
    ASSERT_TRUE(r) << c.request << ": " << r.error();
    EXPECT_EQ(r->path, c.entry) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    EXPECT_EQ(r->bytes, *table.get(c.entry)) << c.request;
  }
  // The loop compares resolve() with get(), which would still agree if both returned the same
  // wrong bytes. This compares with the original text, including a non-ASCII letter.
  EXPECT_EQ(table.resolve("i18n/de.json")->bytes, "{\"k\":\"Schlüssel\"}");
}

TEST(AssetResolver, WithoutAPageAMissingPathIsAnError) {
  Fixture f;
  f.add("/app.js", "1");
  const AssetTable table = f.table();
  // There is no "/index.html" to fall back to. The error names the cleaned path: both outer
  // slashes are gone and %20 has become a space.
  auto missing = table.resolve("/nothing%20here/");
  EXPECT_FALSE(missing);
  // error() is read only on failure, so an unexpected success shows up as a mismatch with the
  // empty string.
  EXPECT_EQ(missing.ok() ? "" : missing.error(), "asset not found: nothing here");
  EXPECT_TRUE(table.resolve("app.js"));
}

TEST(AssetTable, ExactLookupAndPlainEntries) {
  static const std::uint8_t plain[] = {'h', 'i'};
  // The false flag marks bytes stored uncompressed. The entries are given in reverse order to show
  // that paths() sorts them, and the length of 1 must cut the shared array to "h".
  AssetTable table({{"/b.txt", plain, sizeof plain, false}, {"/a.txt", plain, 1, false}}, {});
  EXPECT_EQ(table.paths(), (std::vector<std::string>{"/a.txt", "/b.txt"}));
  EXPECT_EQ(table.get("/b.txt"), "hi");
  EXPECT_EQ(table.get("/a.txt"), "h");
  // Unlike resolve(), get() does not supply a missing leading slash.
  EXPECT_FALSE(table.get("b.txt"));
  EXPECT_FALSE(table.get("/c.txt"));
}

TEST(PercentDecode, DecodesPairsAndKeepsBrokenEscapes) {
  EXPECT_EQ(config::percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(config::percent_decode("100%"), "100%");
  // "%zz" has no hex digits and "%4" ends one digit short, so both are copied through unchanged.
  EXPECT_EQ(config::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(config::percent_decode("%C3%BC"), "\xC3\xBC");
}

// Extensions match regardless of case, as "/x.PNG" shows, although table lookup is case-sensitive.
// A name with no extension, or with just a leading dot, is plain text; an unknown extension gives
// application/octet-stream.
TEST(ContentTypes, FollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/app.css", "text/css"},
      {"/i18n/en.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/x.PNG", "image/png"},
      {"/shared/vendor/posthog/LICENSE", "text/plain"},
      {"/.hidden", "text/plain"},
      {"/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::content_type_for(c.path), c.type) << c.path;
}

// Builds a hash source as a content security policy writes it, with the single quotes as part of
// the text. The 32-byte digest becomes 44 base64 characters with padding, and the buffer length
// also includes the terminator.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Binary mode keeps the bytes exact for comparison. A file that can't be opened yields an empty
// string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedAssets, HoldEveryFrontEndFileCompressed) {
  const AssetTable table = AssetTable::embedded();
  const std::filesystem::path ui = std::filesystem::path(KV_SOURCE_DIR) / "ui";
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ui))
    if (e.is_regular_file()) on_disk.push_back("/" + std::filesystem::relative(e.path(), ui).generic_string());
  // Directory iteration has no specified order, so the list is sorted before it is compared with
  // paths().
  std::sort(on_disk.begin(), on_disk.end());
  ASSERT_EQ(table.paths(), on_disk);
  // substr(1) drops the leading slash because joining an absolute path to ui would replace ui
  // altogether.
  for (const auto& path : on_disk) EXPECT_EQ(table.get(path), read_file(ui / path.substr(1))) << path;
  EXPECT_TRUE(table.get("/index.html"));
  ASSERT_TRUE(table.page_hashes().count("/index.html"));
  EXPECT_TRUE(table.page_hashes().at("/index.html").empty());
}

TEST(EmbeddedAssets, ScriptHashesAreTheSortedSha256OfTheServedScripts) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  const AssetTable table = AssetTable::embedded();
  std::vector<std::string> expected;
  for (const auto& path : table.paths())
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0)
      expected.push_back(sha256_source(table.resolve(path)->bytes));
  // The table orders hashes by their own text, not by the path of the script.
  std::sort(expected.begin(), expected.end());
  // Without this, two empty lists would pass as equal.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(table.script_hashes(), expected);
  EXPECT_TRUE(std::is_sorted(table.script_hashes().begin(), table.script_hashes().end()));
  // The vendored analytics loader, whose digest is published with its package.
  EXPECT_NE(std::find(table.script_hashes().begin(), table.script_hashes().end(),
                      "'sha256-xOBsAgw+asbhFmVQpDWqmBWrky4hd0dvxmFXsytR4DI='"),
            table.script_hashes().end());
}

// The vendored analytics files are exactly the ones scripts/vendor-posthog.sh checked: the
// loader, both extensions and the licence, as the app embeds them.
TEST(EmbeddedAssets, VendoredAnalyticsFilesKeepTheirPinnedDigests) {
  ASSERT_GE(sodium_init(), 0);
  const AssetTable table = AssetTable::embedded();
  // The first digest is the loader hash of the previous test, in hex instead of base64, so
  // replacing the loader changes both.
  const std::vector<std::pair<std::string, std::string>> pinned = {
      {"/shared/vendor/posthog/array.no-external.js",
       "c4e06c020c3e6ac6e1166550a435aa9815ab932e2177476fc66157b32b51e032"},
      {"/shared/vendor/posthog/lazy-recorder.js", "17c458c272027027c535b757fe59b0c3cc3f73112d55cca0d01c5cb61e1bcf2d"},
      {"/shared/vendor/posthog/dead-clicks-autocapture.js",
       "02478cc1d6a4e711157158e4c6da6b900d78d69f87587b59acfbdb7e9b93e20c"},
      {"/shared/vendor/posthog/LICENSE", "d3fb92ac01f0bef4078f89aac9f20f76da3383ad45becf6204abdf5495f43f8f"},
  };
  for (const auto& [path, hex] : pinned) {
    auto asset = table.resolve(path);
    ASSERT_TRUE(asset) << path;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(asset->bytes.data()), asset->bytes.size());
    // Two hex digits per byte plus the terminator: 65 characters for 32 bytes.
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    EXPECT_EQ(std::string(text), hex) << path;
  }
}

}  // namespace
