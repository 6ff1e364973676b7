// Small JSON helpers shared by the app's stored files (history, report) and its replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace kalvora {

// An optional value as JSON: null when it is absent.
template <typename T>
nlohmann::ordered_json json_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// The member of an object, or null when it has none.
inline const nlohmann::json* json_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The fields of a record stored as an object (keys in any order, other keys ignored) or as an
// array of exactly these fields in order: one member per name, null where the object lacks it;
// none when the value is neither.
template <std::size_t N>
std::optional<std::array<const nlohmann::json*, N>> json_record(const nlohmann::json& v,
                                                                const std::array<const char*, N>& names) {
  std::array<const nlohmann::json*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) out[i] = json_member(v, names[i]);
  } else if (v.is_array() && v.size() == N) {
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
  } else {
    return std::nullopt;
  }
  return out;
}

// A non-negative JSON integer within 64 bits; none for fractions, negative numbers and text.
inline std::optional<std::uint64_t> json_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

inline std::optional<std::uint32_t> json_u32(const nlohmann::json& v) {
  auto n = json_u64(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// An optional member: missing or null gives none and succeeds; any other value must convert.
template <typename T>
bool json_optional(const nlohmann::json* v, std::optional<T> (*convert)(const nlohmann::json&), std::optional<T>& out) {
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  out = convert(*v);
  return out.has_value();
}

}  // namespace kalvora
