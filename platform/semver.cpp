/*
 * Parses a version by peeling it from the right: build metadata after the first plus, then the
 * pre-release after the first dash, then exactly three dot-separated numbers. One malformed piece
 * rejects the whole text. The comparison leans on that validation, since it splits the pre-release
 * again and compares numeric identifiers as digit strings, which works only without leading zeros.
 * Formatting joins the same pieces in the same order.
 */
#include "platform/semver.hpp"

#include <charconv>
#include <vector>

namespace plat {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// when numeric_rule is set (pre-release), free otherwise (build metadata).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_identifier_char(c)) return false;
    // Rejects "01" but lets a lone "0" through; "0a" also passes because it is not all digits.
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> parse_core_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // Overflow comes back through ec, so 18446744073709551616, one past the 64-bit maximum, is
  // refused rather than wrapped.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "1..2" gives three parts with an empty middle one, which parse_core_number
// then refuses. The views point into s, so its storage must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Without leading zeros, a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Digit strings of equal length sort by character as they do by value, so numbers too long for
    // 64 bits still compare correctly.
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one, so 99 sorts before a.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Cut first because build metadata may hold dashes: in 1.0.0+a-b the dash must not start a
  // pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = std::string(pre);
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_core_number(parts[0]), minor = parse_core_number(parts[1]), patch = parse_core_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  // The shared identifiers are equal here, so the longer list wins: 1.0.0-a sorts before
  // 1.0.0-a.1.
  return pa.size() <=> pb.size();
}

}  // namespace plat
