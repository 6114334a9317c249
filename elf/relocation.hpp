#pragma once
// Relocation application: encodes one resolved value into the linked image according to its
// Colossus relocation type, after checking that the value fits the field. The image is only read
// and written through the bounds-checked `read_u32` and `write`, and every check comes before the
// one write, so a failed relocation leaves the image unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "elf/error.hpp"

namespace brelvane {

// The failure of an access outside the image; kept out of line, off the hot path.
[[gnu::cold]] ElfError outside_section();

// The little-endian word at `offset`, or "relocation outside section".
inline std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::byte> image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < 4) return std::unexpected(outside_section());
  unsigned char b[4];
  std::memcpy(b, image.data() + offset, 4);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Copies `bytes` to `offset`, or fails with "relocation outside section" and writes nothing.
inline std::expected<void, ElfError> write(std::span<std::byte> image, std::size_t offset,
                                           std::span<const std::byte> bytes) {
  if (offset > image.size() || image.size() - offset < bytes.size()) return std::unexpected(outside_section());
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                               std::uint64_t value, std::uint32_t image_base);

}  // namespace brelvane
