#pragma once
// Checked unsigned arithmetic over the compiler's overflow builtins: an empty result instead of a
// silent wrap. Every address and size sum of the project goes through these.

#include <concepts>
#include <optional>

namespace brelvane {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T difference;
  if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
  return difference;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// Narrows to a smaller unsigned type when the value fits.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr std::optional<To> checked_narrow(From value) {
  if (value > static_cast<From>(static_cast<To>(-1))) return std::nullopt;
  return static_cast<To>(value);
}

}  // namespace brelvane
