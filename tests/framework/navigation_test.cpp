/*
 * Checks fw::decide_navigation against a table of window origins, targets and click flags. Each
 * row passes one combination and expects Allow, Refuse or OpenInBrowser, so the rows together
 * describe which pages a window may load itself and which go to the browser.
 */
#include "framework/navigation.hpp"

#include <gtest/gtest.h>

namespace {

using fw::NavigationVerdict;

TEST(Navigation, AppWindowsStayOnTheirOrigin) {
  struct Case {
    const char* home;
    const char* target;
    bool link_click;
    NavigationVerdict verdict;
  } cases[] = {
      {"kalvora://localhost", "kalvora://localhost/index.html", false, NavigationVerdict::Allow},
      {"kalvora://localhost", "kalvora://LOCALHOST/index.html#x", true, NavigationVerdict::Allow},
      {"kalvora://localhost", "http://127.0.0.1:8080/", false, NavigationVerdict::Refuse},
      {"kalvora://localhost", "http://127.0.0.1:8080/", true, NavigationVerdict::Refuse},
      {"kalvora://localhost", "https://example.com/", false, NavigationVerdict::Refuse},  // a script or redirect
      {"kalvora://localhost", "https://example.com/", true, NavigationVerdict::OpenInBrowser},
      {"kalvora://localhost", "HTTPS://example.com/", true, NavigationVerdict::Refuse},
      {"kalvora://localhost", "kalvora://localhost.evil.example/", false, NavigationVerdict::Refuse},
      {"kalvora://localhost", "kalvora://other/index.html", false, NavigationVerdict::Refuse},
      {"kalvora://localhost", "file:///etc/passwd", true, NavigationVerdict::Refuse},  // a dropped file
      {"kalvora://localhost", "about:blank", false, NavigationVerdict::Allow},
      {"kalvora://localhost", "about:srcdoc", false, NavigationVerdict::Allow},
      {"kalvora://localhost", "about:config", false, NavigationVerdict::Refuse},
      {"kalvora://localhost", "data:text/html,<p>x", false, NavigationVerdict::Refuse},
      {"kalvora://localhost", "javascript:alert(1)", true, NavigationVerdict::Refuse},
      {"", "http://127.0.0.1:8080/", false, NavigationVerdict::Allow},
      {"", "about:blank", false, NavigationVerdict::Allow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::decide_navigation(c.home, c.target, c.link_click), c.verdict) << c.home << " -> " << c.target;
}

}  // namespace
