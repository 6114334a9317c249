#pragma once
// One tile's image: the entry trampoline, the runtime linked with the tile's own values, the
// generated program and the diagnostic area; and the records the package adds after the tiles.

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>

#include "codegen/bin/runtime_link.hpp"
#include "device/runtime.hpp"
#include "elf/link.hpp"
#include "package/application.hpp"
#include "support/failure.hpp"

namespace brelvane {

// Tile `physical_tile`'s image: the trampoline to `entry`, written into `trampoline`, the runtime
// linked for this tile (made by `runtimes` as the package is written, laid out as `segments`
// say), the generated program at `code_address` and the diagnostic area. The image views
// `trampoline` and `generated` and refers to `runtimes`, which must outlive it. Its segment list
// is allocated from `storage`, which must outlive it too.
std::expected<TileImage, Failure> build_tile(std::uint32_t physical_tile, std::uint32_t entry,
                                             std::span<std::byte, tile::trampoline_size> trampoline,
                                             std::span<const LinkedSegment> segments, const TileRuntimes& runtimes,
                                             std::uint32_t code_address, std::span<const std::byte> generated,
                                             std::pmr::memory_resource* storage = std::pmr::get_default_resource());

// How many segments a tile image has besides the runtime's: the trampoline, the generated program
// and the diagnostic area.
inline constexpr std::size_t tile_segments_besides_runtime = 3;

// The "completion" output binding: the completion word of physical tile 0.
Binding completion_binding();

// The "run" entry point.
EntryPoint run_entry_point();

}  // namespace brelvane
