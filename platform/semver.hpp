// Semantic versions (semver.org 2.0.0): parse and compare.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers after "-", without the dash; empty = release
  std::string build;  // build metadata after "+"; ignored when comparing

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence order; build metadata does not take part.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace plat
