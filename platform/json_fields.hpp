// Small JSON helpers for the fields of stored files and replies: optional values as null, records
// stored as objects or arrays, and typed field readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace plat {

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

// Field readers for one value of a parsed object: each stores the value and answers true, or
// answers false and leaves out alone when the value has the wrong type or does not fit. An
// optional one takes null as none.
inline bool json_take(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool json_take(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool json_take(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Only a non-negative integer as the parser reads it (no fraction, no sign) within T.
template <typename T>
bool json_take_unsigned(const nlohmann::json& v, T& out) {
  if (!v.is_number_unsigned()) return false;
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

template <typename T>
bool json_take_unsigned(const nlohmann::json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T n{};
  if (!json_take_unsigned(v, n)) return false;
  out = n;
  return true;
}

}  // namespace plat
