#pragma once
// Linking the static runtime: the per-tile table of external symbol values, the fixed link
// options, the build's one link plan, and the three small questions the command asks of a link.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "device/runtime.hpp"
#include "elf/link.hpp"
#include "support/failure.hpp"

namespace brelvane {

using ExternalSymbols = decltype(LinkOptions::externals);

// The values of the symbols the runtime leaves undefined, for one physical tile.
std::expected<ExternalSymbols, Failure> runtime_symbols(std::uint32_t physical_tile, std::uint32_t program_address);

// Links the runtime object at the fixed tile addresses with the given external values.
std::expected<LinkedImage, ElfError> link_runtime(std::span<const std::byte> object, ExternalSymbols externals);

// The externals a tile's link plan takes per tile: the two whose values differ between tiles, and
// the program's address, which is known only once the layout is.
inline constexpr std::array<std::string_view, 3> per_tile_symbols = {
    runtime::sync_context_symbol, runtime::prng_seed_symbol, runtime::program_symbol};
using TileValues = std::array<std::uint32_t, per_tile_symbols.size()>;

// The values of `per_tile_symbols` for one physical tile, with the failures of `runtime_symbols`.
std::expected<TileValues, Failure> tile_values(std::uint32_t physical_tile, std::uint32_t program_address);

// The build's one link of the runtime, which `LinkPlan::link_tile` finishes for each tile. The
// object must outlive the plan.
std::expected<LinkPlan, ElfError> plan_runtime(std::span<const std::byte> object);

// The address just past the highest linked segment.
std::expected<std::uint32_t, Failure> linked_end(std::span<const LinkedSegment> segments);

// The tile address of a symbol the runtime defines.
std::expected<std::uint32_t, Failure> linked_symbol(const ExternalSymbols& symbols, std::string_view name);

// Rounds `value` up to a multiple of `alignment`, a nonzero power of two.
std::expected<std::uint32_t, Failure> align_up(std::uint32_t value, std::uint32_t alignment);

}  // namespace brelvane
