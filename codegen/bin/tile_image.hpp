#pragma once
// One tile's image: the entry trampoline, the runtime linked with the tile's own values, the
// generated program and the diagnostic area; and the records the package adds after the tiles.

#include <cstdint>
#include <expected>
#include <span>

#include "package/application.hpp"
#include "support/failure.hpp"

namespace brelvane {

std::expected<TileImage, Failure> build_tile(std::uint32_t physical_tile, std::span<const std::byte> runtime_object,
                                             std::uint32_t code_address, std::span<const std::byte> generated);

// The "completion" output binding: the completion word of physical tile 0.
Binding completion_binding();

// The "run" entry point.
EntryPoint run_entry_point();

}  // namespace brelvane
