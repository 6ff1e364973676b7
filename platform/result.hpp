// Value-or-error for calls that can fail: `return plat::fail(error)` or a plain value.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace plat {

template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  Result(Failure<G> failure) : v_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }

  // As std::expected: the value, or the fallback on failure; equal to a value only when it holds it.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  friend bool operator==(const Result& result, const T& value) { return result.ok() && result.value() == value; }

 private:
  std::variant<T, E> v_;
};

// For calls that return nothing on success: `return plat::kOk;`.
template <typename E = std::string>
using Status = Result<std::monostate, E>;
inline constexpr std::monostate kOk{};

}  // namespace plat
