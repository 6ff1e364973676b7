#include "framework/navigation.hpp"

#include "framework/dispatcher.hpp"
#include "framework/link.hpp"

namespace fw {

NavigationVerdict decide_navigation(std::string_view home_origin, std::string_view target_uri, bool link_click) {
  if (home_origin.empty()) return NavigationVerdict::Allow;
  if (origin_of(target_uri) == home_origin) return NavigationVerdict::Allow;
  // Frames of the app's pages may be blank or srcdoc (they share the page's origin). A main frame
  // that goes blank is sent home when it commits.
  if (target_uri == "about:blank" || target_uri == "about:srcdoc") return NavigationVerdict::Allow;
  if (link_click && is_openable_link(target_uri)) return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Refuse;
}

}  // namespace fw
