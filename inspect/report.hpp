#pragma once
// What the inspector prints about a package: a summary of the whole record, the memory map of one
// tile, where the tiles differ from the first, and the disassembly of a tile's code.

#include <cstdint>
#include <string>

#include "package/application.hpp"

namespace brelvane {

std::string package_summary(const Application& application);

// Each segment of the tile at `index` with its address range, size, flags and role (trampoline,
// runtime, program, diagnostic area).
std::string tile_memory_map(const Application& application, std::size_t index);

// The addresses of the words in which any tile differs from the first, or the first tile whose
// segments are laid out differently.
std::string tile_differences(const Application& application);

// The executable segments of the tile at `index`, one instruction per word.
std::string tile_disassembly(const Application& application, std::size_t index);

}  // namespace brelvane
