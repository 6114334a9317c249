#pragma once
// The IPU21 tiles and their memory: the window every segment and binding slice must lie in, and where
// executable memory ends. What the static runtime places inside it is described beside the
// runtime, in device/runtime.hpp.

#include <cstdint>

namespace brelvane::tile {

inline constexpr std::uint32_t memory_base = 0x4C000;
inline constexpr std::uint32_t memory_end = 0xE8000;
inline constexpr std::uint32_t memory_size = memory_end - memory_base;  // 0x9C000

inline constexpr std::uint32_t executable_end = 0x80000;

// Tile counts the command accepts: nonzero multiples of this, up to the processor's tiles.
inline constexpr std::uint32_t tile_count_step = 64;
inline constexpr std::uint32_t max_tiles = 1472;

}  // namespace brelvane::tile
