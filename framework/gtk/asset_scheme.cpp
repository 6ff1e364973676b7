/*
 * Serves the app's assets to the web view under its own scheme. register_on gives WebKit the serve
 * callback, which resolves a request's path to an asset and answers with its bytes or a not-found
 * error. HTML responses also carry a content-security policy: the one composed at construction, or
 * one composed for the request when the page has script hashes of its own.
 */
#include "framework/gtk/asset_scheme.hpp"

#include <gio/gio.h>

#include <vector>

#include "framework/csp.hpp"
#include "framework/dispatcher.hpp"

namespace fw::gtk {

AssetScheme::AssetScheme(const config::AppContext& context)
    : context_(context), csp_(compose_csp(context.csp, context.assets.script_hashes())) {}

void AssetScheme::register_on(WebKitWebContext* web_context) {
  const std::string scheme(kAssetScheme);
  // WebKit keeps this as a raw pointer with no destroy callback, so the object must outlive any
  // request the context can still make.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &AssetScheme::serve, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string AssetScheme::page_uri(std::string_view path) {
  // An empty path gives an empty result, but "/" gives the origin with a slash; "//a.html" and
  // "a.html" give the same URI.
  if (path.empty()) return {};
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(path);
}

std::string AssetScheme::policy_for(const std::string& asset_path) const {
  // The page's own inline-script hashes join the global ones.
  const auto& pages = context_.assets.page_hashes();
  auto own = pages.find(asset_path);
  if (own == pages.end() || own->second.empty()) return csp_;
  // A copy, so that one page's hashes do not leak into the policies of the others.
  std::vector<std::string> hashes = context_.assets.script_hashes();
  hashes.insert(hashes.end(), own->second.begin(), own->second.end());
  return compose_csp(context_.csp, std::move(hashes));
}

void AssetScheme::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* scheme = static_cast<AssetScheme*>(self);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The origin is compared before the lookup, so another host under the same scheme gets not-found
  // even for a path that exists.
  auto asset = origin_of(uri) == kAssetOrigin ? scheme->context_.assets.resolve(raw_path ? raw_path : "")
                                              : plat::fail("asset not found: " + uri);
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // g_bytes_new copies the data, so the stream does not depend on asset. The unrefs below drop
  // only the local references; the stream and the response hold their own.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->content_type.starts_with("text/html"))
    soup_message_headers_append(headers, "Content-Security-Policy", scheme->policy_for(asset->path).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace fw::gtk
