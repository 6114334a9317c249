#pragma once
// Linking the static runtime: the per-tile table of external symbol values, the fixed link
// options, and the three small questions the command asks of a linked image.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "elf/link.hpp"
#include "support/failure.hpp"

namespace brelvane {

using ExternalSymbols = decltype(LinkOptions::externals);

// The values of the symbols the runtime leaves undefined, for one physical tile.
std::expected<ExternalSymbols, Failure> runtime_symbols(std::uint32_t physical_tile, std::uint32_t program_address);

// Links the runtime object at the fixed tile addresses with the given external values.
std::expected<LinkedImage, ElfError> link_runtime(std::span<const std::byte> object, ExternalSymbols externals);

// The address just past the highest linked segment.
std::expected<std::uint32_t, Failure> linked_end(const LinkedImage& linked);

// The tile address of a symbol the runtime defines.
std::expected<std::uint32_t, Failure> symbol(const LinkedImage& linked, std::string_view name);

// Rounds `value` up to a multiple of `alignment`, a nonzero power of two.
std::expected<std::uint32_t, Failure> align_up(std::uint32_t value, std::uint32_t alignment);

}  // namespace brelvane
