/*
 * Runs a table of URL strings through fw::is_openable_link and compares each answer with the
 * expected flag.
 */
#include "framework/link.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Link, OnlyHttpsWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"https://user@example.com:8443/", true},
      {"https://[::1]:443/x", true},
      {"https://kalvora.example/terms?lang=de%20x", true},  // escapes outside the host are fine
      {"HTTPS://Example.com", false},
      {"Https://example.com", false},
      {"http://example.com", false},
      {"ms-settings:appsfeatures", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://example.com:99999/", false},
      {"https://example.com:0/", false},
      {"https://example.com:8o/", false},
      {"https://exa%6dple.com/", false},
      {"https://exa\\mple.com/", false},
      {"https://exa{mple.com/", false},
      {"https://[::1/", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n--flag", false},
      {" https://example.com", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed URL tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(fw::is_openable_link(c.url), c.ok) << c.url;
}

}  // namespace
