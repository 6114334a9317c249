#pragma once
// Relocation application: encodes one resolved value into the linked image according to its
// Colossus relocation type, after checking that the value fits the field. The image is only read
// and written through the bounds-checked `read_u32` and `write`, and every check comes before the
// one write, so a failed relocation leaves the image unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "elf/error.hpp"

namespace brelvane {

// The little-endian word at `offset`, or "relocation outside section".
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::byte> image, std::size_t offset);

// Copies `bytes` to `offset`, or fails with "relocation outside section" and writes nothing.
std::expected<void, ElfError> write(std::span<std::byte> image, std::size_t offset, std::span<const std::byte> bytes);

std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                               std::uint64_t value, std::uint32_t image_base);

}  // namespace brelvane
