#include "framework/link.hpp"

#include <glib.h>

namespace fw {

bool is_openable_link(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  GError* err = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return false;
  }
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = scheme && g_ascii_strcasecmp(scheme, "https") == 0 && host && *host;
  g_uri_unref(uri);
  return ok;
}

}  // namespace fw
