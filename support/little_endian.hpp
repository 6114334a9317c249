#pragma once
// Little-endian stores, the byte order of every word in tile memory, objects and packages.

#include <concepts>
#include <cstddef>
#include <vector>

namespace brelvane {

// Stores `value` in the sizeof(T) bytes at `out`, least significant first.
template <std::unsigned_integral T>
constexpr void store_le(std::byte* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

template <std::unsigned_integral T>
void append_le(std::vector<std::byte>& out, T value) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

}  // namespace brelvane
