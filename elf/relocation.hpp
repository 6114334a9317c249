#pragma once
// Relocation application: encodes one resolved value into the linked image according to its
// Colossus relocation type, after checking that the value fits the field. The bytes handed in
// (called the image below) are all a relocation may touch: the link hands in only the placement
// of the patched section, so a field must lie inside its own section. `encode_relocation` checks
// every field's bounds before it reads or writes, and every check comes before the one write, so a
// failed relocation leaves the bytes unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "elf/error.hpp"
#include "elf/format/elf32.hpp"
#include "support/little_endian.hpp"

namespace brelvane {

// Why a relocation could not be encoded, small enough to travel in registers: the link builds
// the ElfError only when a relocation fails, not for every record.
struct RelocationFault {
  enum class Kind : std::uint8_t { None, Unrepresentable, Outside, Unknown };
  Kind kind = Kind::None;
  std::uint64_t value = 0;  // the value that an unrepresentable relocation shows
  explicit operator bool() const { return kind != Kind::None; }
};

[[gnu::cold]] ElfError relocation_error(std::uint32_t relocation, RelocationFault fault);

namespace detail {

// The first test only depends on the image, so a loop over many records settles it once.
[[gnu::always_inline]] inline bool fits(std::span<std::byte> image, std::size_t offset, std::size_t length) {
  return length <= image.size() && offset <= image.size() - length;
}

constexpr RelocationFault unrepresentable(std::uint64_t value) {
  return {RelocationFault::Kind::Unrepresentable, value};
}
constexpr RelocationFault outside{RelocationFault::Kind::Outside, 0};

// A 16-bit field holding the value without its `shift` low bits, which must be zero.
[[gnu::always_inline]] inline RelocationFault half_word(std::span<std::byte> image, std::size_t offset, unsigned shift,
                                                        std::uint64_t v) {
  if ((v & ((std::uint64_t{1} << shift) - 1)) != 0) return unrepresentable(v);
  v >>= shift;
  if (v > 0xFFFF) return unrepresentable(v);
  if (!fits(image, offset, 2)) return outside;
  store_le(image.data() + offset, static_cast<std::uint16_t>(v));
  return {};
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
[[gnu::always_inline]] inline RelocationFault patch_word(std::span<std::byte> image, std::size_t offset,
                                                         std::uint32_t mask, std::uint32_t field) {
  if (!fits(image, offset, 4)) return outside;
  std::byte* at = image.data() + offset;
  store_le(at, (load_le<std::uint32_t>(at) & ~mask) | field);
  return {};
}

// An immediate in the low `bits` bits of the word.
[[gnu::always_inline]] inline RelocationFault low_bits(std::span<std::byte> image, std::size_t offset, unsigned bits,
                                                       std::uint64_t v) {
  if (v >= (std::uint64_t{1} << bits)) return unrepresentable(v);
  return patch_word(image, offset, (std::uint32_t{1} << bits) - 1, static_cast<std::uint32_t>(v));
}

// A word address, the value / 4, in the low `bits` bits of the word.
[[gnu::always_inline]] inline RelocationFault word_address(std::span<std::byte> image, std::size_t offset,
                                                           unsigned bits, std::uint64_t v) {
  if (v % 4 != 0) return unrepresentable(v);
  return low_bits(image, offset, bits, v / 4);
}

}  // namespace detail

// Each type's field: how many bytes it writes, and which bits of those bytes (read as one
// little-endian word of that width) it replaces; every other bit keeps what the image held.
// Unknown types fail before writing any byte. The encoder below must agree with this table; its
// test encodes every type into several backgrounds and checks that only the masked bits change.
struct FieldShape {
  std::uint32_t width;
  std::uint64_t mask;
};

constexpr FieldShape field_shape(std::uint32_t type) {
  using enum elf::RelocationType;
  switch (static_cast<elf::RelocationType>(type)) {
    case None:
      return {0, 0};
    case Byte:
      return {1, 0xFF};
    case Half:
    case BaseWordOffset:
    case HalfDiv8:
    case HalfDiv16:
    case HalfDiv32:
      return {2, 0xFFFF};
    case Immediate20:
      return {4, 0xFFFFF};
    case Word:
      return {4, 0xFFFFFFFF};
    case WordAddress18:
      return {4, 0x3FFFF};
    case WordAddress19:
      return {4, 0x7FFFF};
    case SplitBaseWordOffset:
      return {4, 0x000F0FFF};
    case Immediate21:
      return {4, 0x1FFFFF};
    case Quad:
      return {8, ~std::uint64_t{0}};
  }
  return {0, 0};
}

constexpr std::uint32_t field_width(std::uint32_t type) { return field_shape(type).width; }

// Encodes one relocation without building an error: the fault says what went wrong, and
// `relocation_error` turns it into the message.
[[gnu::always_inline]] inline RelocationFault encode_relocation(std::span<std::byte> image, std::size_t offset,
                                                                std::uint32_t relocation, std::uint64_t value,
                                                                std::uint32_t image_base) {
  using namespace detail;
  using enum elf::RelocationType;
  switch (static_cast<elf::RelocationType>(relocation)) {
    case None:
      return {};
    case Byte:
      // A byte outside the image is reported as unrepresentable, not as outside the section: the
      // one-byte type has a single check for both, as the rules this linker follows state it.
      if (value > 0xFF || offset >= image.size()) return unrepresentable(value);
      image[offset] = static_cast<std::byte>(value);
      return {};
    case Half:
      return half_word(image, offset, 0, value);
    case Immediate20:
      return low_bits(image, offset, 20, value);
    case Word:
      if (value > 0xFFFFFFFF) return unrepresentable(value);
      if (!fits(image, offset, 4)) return outside;
      store_le(image.data() + offset, static_cast<std::uint32_t>(value));
      return {};
    case Quad:
      if (!fits(image, offset, 8)) return outside;
      store_le(image.data() + offset, value);
      return {};
    case BaseWordOffset:
      if (value < image_base) return unrepresentable(value);
      return half_word(image, offset, 2, value - image_base);
    case WordAddress18:
      return word_address(image, offset, 18, value);
    case WordAddress19:
      return word_address(image, offset, 19, value);
    case SplitBaseWordOffset: {
      if (value % 4 != 0 || value < image_base) return unrepresentable(value);
      const std::uint64_t v = (value - image_base) / 4;
      if (v > 0xFFFF) return unrepresentable(v);
      const auto encoded = static_cast<std::uint32_t>(((v & 0xF000) << 4) | (v & 0x0FFF));
      return patch_word(image, offset, ~std::uint32_t{0xFFF0F000}, encoded);
    }
    case HalfDiv8:
      return half_word(image, offset, 3, value);
    case HalfDiv16:
      return half_word(image, offset, 4, value);
    case HalfDiv32:
      return half_word(image, offset, 5, value);
    case Immediate21:
      return low_bits(image, offset, 21, value);
  }
  return {RelocationFault::Kind::Unknown, 0};
}

}  // namespace brelvane
