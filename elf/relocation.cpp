#include "elf/relocation.hpp"

#include <array>

#include <fmt/format.h>

namespace brelvane {

namespace {

[[gnu::cold]] ElfError unrepresentable(std::uint32_t relocation, std::uint64_t value) {
  return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, value));
}

template <std::size_t N>
std::expected<void, ElfError> store_le(std::span<std::byte> image, std::size_t offset, std::uint64_t value) {
  std::array<std::byte, N> bytes;
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  return write(image, offset, bytes);
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
std::expected<void, ElfError> patch_word(std::span<std::byte> image, std::size_t offset, std::uint32_t mask,
                                         std::uint32_t field) {
  const auto word = read_u32(image, offset);
  if (!word) return std::unexpected(word.error());
  return store_le<4>(image, offset, (*word & ~mask) | field);
}

}  // namespace

ElfError outside_section() { return ElfError::link("relocation outside section"); }

std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                               std::uint64_t value, std::uint32_t image_base) {
  // Low bits that must be zero and are dropped, for the 16-bit fields.
  const auto half_word = [&](unsigned shift, std::uint64_t v) -> std::expected<void, ElfError> {
    if (v % (std::uint64_t{1} << shift) != 0) return std::unexpected(unrepresentable(relocation, v));
    v >>= shift;
    if (v > 0xFFFF) return std::unexpected(unrepresentable(relocation, v));
    return store_le<2>(image, offset, v);
  };
  // Immediate fields in the low `bits` bits of the word.
  const auto low_bits = [&](unsigned bits, std::uint64_t v) -> std::expected<void, ElfError> {
    if (v >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(relocation, v));
    return patch_word(image, offset, (std::uint32_t{1} << bits) - 1, static_cast<std::uint32_t>(v));
  };
  // Word addresses in the low `bits` bits of the word.
  const auto word_address = [&](unsigned bits) -> std::expected<void, ElfError> {
    if (value % 4 != 0) return std::unexpected(unrepresentable(relocation, value));
    return low_bits(bits, value / 4);
  };

  switch (relocation) {
    case 0:
      return {};
    case 1:
      if (value > 0xFF || offset >= image.size()) return std::unexpected(unrepresentable(relocation, value));
      image[offset] = static_cast<std::byte>(value);
      return {};
    case 2:
      return half_word(0, value);
    case 3:
      return low_bits(20, value);
    case 4:
      if (value > 0xFFFFFFFF) return std::unexpected(unrepresentable(relocation, value));
      return store_le<4>(image, offset, value);
    case 5:
      return store_le<8>(image, offset, value);
    case 6:
      if (value < image_base) return std::unexpected(unrepresentable(relocation, value));
      return half_word(2, value - image_base);
    case 7:
      return word_address(18);
    case 8:
      return word_address(19);
    case 9: {
      // The 16-bit word offset is split: bits 11-0 stay in place, bits 15-12 move to 19-16.
      if (value % 4 != 0 || value < image_base) return std::unexpected(unrepresentable(relocation, value));
      const std::uint64_t v = (value - image_base) / 4;
      if (v > 0xFFFF) return std::unexpected(unrepresentable(relocation, v));
      const auto encoded = static_cast<std::uint32_t>(((v & 0xF000) << 4) | (v & 0x0FFF));
      return patch_word(image, offset, ~std::uint32_t{0xFFF0F000}, encoded);
    }
    case 14:
      return half_word(3, value);
    case 15:
      return half_word(4, value);
    case 16:
      return half_word(5, value);
    case 17:
      return low_bits(21, value);
    default:
      return std::unexpected(ElfError::link(fmt::format("unknown Colossus relocation {}", relocation)));
  }
}

}  // namespace brelvane
