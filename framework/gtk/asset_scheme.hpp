// The app's own pages and files, served to its views under the asset origin from the built-in
// asset table, with their policy: nothing outside that origin or the table, and every HTML page
// with its Content-Security-Policy (the global inline-script hashes and the page's own).
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "config/app_context.hpp"

namespace fw::gtk {

class AssetScheme {
 public:
  // context outlives the scheme.
  explicit AssetScheme(const config::AppContext& context);
  AssetScheme(const AssetScheme&) = delete;
  AssetScheme& operator=(const AssetScheme&) = delete;

  // Serves the scheme in web_context, as secure and CORS-enabled; the scheme outlives the context.
  void register_on(WebKitWebContext* web_context);

  // The address of the page at path (leading slashes ignored) on the asset origin; empty for an
  // empty path.
  static std::string page_uri(std::string_view path);

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  // The Content-Security-Policy header of the HTML page at asset_path.
  std::string policy_for(const std::string& asset_path) const;

  const config::AppContext& context_;
  const std::string csp_;  // the global policy, for pages with no inline script of their own
};

}  // namespace fw::gtk
