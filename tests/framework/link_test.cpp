#include "framework/link.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Link, OnlyHttpsWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"HTTPS://Example.com", true},
      {"http://example.com", false},
      {"ms-settings:appsfeatures", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n--flag", false},
      {" https://example.com", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::is_openable_link(c.url), c.ok) << c.url;
}

}  // namespace
