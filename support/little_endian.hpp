#pragma once
// Little-endian integers, the byte order of every word in tile memory, objects and packages.
//
// File bytes are read and written where they lie: a field of an ELF record or a word of an image
// may sit at any offset, so it is never accessed through a pointer to a wider integer (which
// would be misaligned, and undefined behaviour). Every load and store goes through memcpy, which
// compilers turn into one plain memory access, and swaps bytes on a big-endian host, so the
// result does not depend on the host's byte order either.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace brelvane {

// The sizeof(T) bytes at `in`, least significant first.
template <std::integral T>
[[gnu::always_inline]] inline T load_le(const std::byte* in) {
  T value;
  std::memcpy(&value, in, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

// Stores `value` in the sizeof(T) bytes at `out`, least significant first.
template <std::integral T>
[[gnu::always_inline]] inline void store_le(std::byte* out, T value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof(T));
}

template <std::unsigned_integral T>
void append_le(std::vector<std::byte>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

// An integer held as its little-endian bytes, with the alignment of a byte: the field type of
// records laid out as in a file. It converts to and from T.
template <std::integral T>
class LittleEndian {
 public:
  constexpr LittleEndian() = default;
  LittleEndian(T value) { *this = value; }  // NOLINT: converts implicitly, like the integer it holds

  operator T() const { return load_le<T>(bytes_); }  // NOLINT: converts implicitly
  LittleEndian& operator=(T value) {
    store_le(bytes_, value);
    return *this;
  }

 private:
  std::byte bytes_[sizeof(T)]{};
};

using ule16 = LittleEndian<std::uint16_t>;
using ule32 = LittleEndian<std::uint32_t>;
using ule64 = LittleEndian<std::uint64_t>;
using sle32 = LittleEndian<std::int32_t>;

static_assert(sizeof(ule32) == 4 && alignof(ule32) == 1);

}  // namespace brelvane
