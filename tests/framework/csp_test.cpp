/*
 * Compares the whole policy text that compose_csp builds from a configured policy and a list of
 * script hashes.
 */
#include "framework/csp.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Csp, AddsScriptSrcWithSortedHashes) {
  EXPECT_EQ(fw::compose_csp("default-src 'self'; style-src 'self' 'unsafe-inline'",
                            {"'sha256-b='", "'sha256-A='", "'sha256-a='"}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A=' 'sha256-a=' "
            "'sha256-b='");
}

TEST(Csp, EdgesOfTheConfiguredText) {
  // The trailing semicolon and blanks must not leave an empty directive before script-src.
  EXPECT_EQ(fw::compose_csp("default-src 'self';  ", {}), "default-src 'self'; script-src 'self'");
  EXPECT_EQ(fw::compose_csp("", {"'sha256-x='"}), "script-src 'self' 'sha256-x='");
}

}  // namespace
