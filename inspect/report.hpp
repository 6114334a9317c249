#pragma once
// What the inspector prints about a package: a summary of the whole record, the memory map of one
// tile, where the tiles differ from the first, and the disassembly of a tile's code.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/application.hpp"

namespace brelvane {

// One segment of a tile as the map shows it.
struct MappedSegment {
  std::uint32_t address;
  std::uint32_t size;
  std::uint32_t flags;
  std::string_view role;  // trampoline, runtime, program, diagnostic area or data
};

std::vector<MappedSegment> tile_map(const TileImage& tile);

// Where the tiles differ from the first: the addresses of the differing words, or the first tile
// whose segments are laid out differently.
struct TileDifferences {
  std::vector<std::uint32_t> addresses;
  std::optional<std::size_t> laid_out_differently;
};

TileDifferences differences_from_first(const Application& application);

// The first tile whose segments lie at other addresses or hold other amounts of data than the
// first tile's, if any.
std::optional<std::size_t> first_laid_out_differently(const Application& application);

// The summary, the map of the tile at `index` and the differences as one document; `error` is the
// rule the package breaks, if any.
nlohmann::json package_document(const Application& application, std::size_t index,
                                const std::optional<std::string>& error);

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
