#include "framework/link.hpp"

#include <glib.h>

#include <string>

namespace fw {
namespace {

constexpr std::string_view kPrefix = "https://";
// Characters no registered host name carries; a browser would read them differently than we do.
constexpr std::string_view kBadHostBytes = "\\%\"<>^`{|}";

}  // namespace

bool is_openable_link(std::string_view url) {
  if (!url.starts_with(kPrefix)) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // The host as written: the parser decodes escapes in it, which could hide a special byte.
  std::string_view authority = url.substr(kPrefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.find_first_of(kBadHostBytes) != std::string_view::npos) return false;
  std::string text(url);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return false;
  }
  const char* host = g_uri_get_host(uri);
  int port = g_uri_get_port(uri);
  bool ok = host && *host && (port == -1 || (port >= 1 && port <= 65535));
  g_uri_unref(uri);
  return ok;
}

}  // namespace fw
